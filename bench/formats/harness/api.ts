// What the formats test page offers its driver as window.formats.
import type { QsoLog } from '../../../web/logstore/types'

export interface FormatsApi {
  seedSynthetic(n: number, own: string): Promise<number>
  seed(records: QsoLog[]): Promise<number>
  clear(): Promise<void>
  /** Starts the SQLite engine and runs one query. */
  startEngine(): Promise<boolean>
  /** Keeps n synthetic contacts in memory for the *Prepared operations. */
  prepare(n: number, own: string): Promise<number>
  /** The same work as adifExport, databaseExport and zipExport, on the prepared contacts. */
  adifFormatPrepared(): Promise<number>
  databasePrepared(): Promise<number>
  zipPrepared(): Promise<number>
  /** Reads the local log only, to tell its share of the exports apart. */
  readLog(own: string): Promise<number>
  /** Builds the ADIF text of the local log (not saved); answers its byte length. */
  adifExport(own: string): Promise<number>
  /** Reads the last ADIF text back into contacts; answers their count. */
  adifRead(): Promise<number>
  databaseExport(own: string): Promise<number>
  zipExport(own: string): Promise<number>
  lastZipBase64(): string
  /** Uploads the last backup ZIP the way a browser form would: one multipart part "file". */
  postLastZip(url: string): Promise<{ status: number; body: string }>
}

declare global {
  interface Window {
    formats: FormatsApi
  }
}
