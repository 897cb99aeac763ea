// A failure that lasts (a lookup service down, a setting missing) is worth one line
// in the console and the diagnostic log, not one per try: the log keeps only its
// last 300 entries, and a repeated line pushes out everything else.

const lastReasons = new Map<string, string>()

function reasonOf(err: unknown): string {
  if (err instanceof Error) return err.message
  return String(err)
}

/**
 * Writes "[source] what: subject" and the reason to the console unless the same source
 * last failed for the same reason; `lookupSucceeded` lets the next failure through.
 */
export function logLastingFailure(
  level: 'warn' | 'error',
  source: string,
  what: string,
  subject: string,
  err: unknown,
): void {
  const reason = reasonOf(err)
  if (lastReasons.get(source) === reason) return
  lastReasons.set(source, reason)
  console[level](`[${source}] ${what}: ${subject}`, reason)
}

export function lookupSucceeded(source: string): void {
  lastReasons.delete(source)
}
