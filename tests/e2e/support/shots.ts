// Where a suite's screenshots go.
import fs from 'node:fs'
import path from 'node:path'
import { repoRoot } from './browser'

/**
 * The folder `envVar` names (docs, to refresh the committed pictures) when it is set, else
 * one inside the suite's temp dir so a test run leaves the tree clean; made if missing.
 */
export function shotDirFor(envVar: string, tmp: string): string {
  const asked = process.env[envVar]
  const dir = asked ? path.resolve(repoRoot, asked) : path.join(tmp, 'shots')
  fs.mkdirSync(dir, { recursive: true })
  return dir
}
