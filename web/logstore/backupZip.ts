// The station's backup ZIP (one deflated entry holding the backup database) and
// the conversion of picked ADIF files into one.
import { buildBackupDatabase, buildRecordsDatabase } from './backupDatabase'
import { fileNamePart, readAdifContacts, unixNow } from './adifExport'
import { exportFile, type PickedFile, type SavedFileResult } from '../platform/fileExchange'

export const BACKUP_ENTRY_NAME = 'logBook_v1_active.db'
export const NO_CONVERTIBLE_CONTACTS_ERROR = 'ADIF文件中没有可转换的通联记录'

type ZipLibrary = typeof import('fflate')
let zipLibrary: Promise<ZipLibrary> | null = null

// Loaded on first use so that start-up does not pay for it.
function loadZipLibrary(): Promise<ZipLibrary> {
  if (!zipLibrary) {
    zipLibrary = import('fflate').catch((err: unknown) => {
      zipLibrary = null
      throw err
    })
  }
  return zipLibrary
}

/** A ZIP with the one entry the station restores from, deflated at level 6. */
export async function zipBackupDatabase(bytes: Uint8Array): Promise<Uint8Array> {
  const { zipSync } = await loadZipLibrary()
  return zipSync({ [BACKUP_ENTRY_NAME]: [bytes, { level: 6, mtime: new Date() }] })
}

export async function exportBackupZip(ownCallsign: string): Promise<SavedFileResult> {
  const zip = await zipBackupDatabase(await buildRecordsDatabase(ownCallsign))
  return exportFile(fileNamePart(ownCallsign) + '-yvo-backup-' + unixNow() + '.zip', zip, 'application/zip')
}

/** Every kept ADIF record once, in file and record order, whatever its own callsign. */
export async function convertAdifToBackupZip(
  files: readonly PickedFile[],
  fallbackCallsign = '',
): Promise<SavedFileResult> {
  const contacts = await readAdifContacts(files, fallbackCallsign)
  if (contacts.length === 0) throw new Error(NO_CONVERTIBLE_CONTACTS_ERROR)
  const zip = await zipBackupDatabase(await buildBackupDatabase(contacts))
  const base = contacts.find((c) => c.fromCallsign)?.fromCallsign || fallbackCallsign || 'yvo'
  return exportFile(fileNamePart(base) + '-adif-to-yvo-backup-' + unixNow() + '.zip', zip, 'application/zip')
}
