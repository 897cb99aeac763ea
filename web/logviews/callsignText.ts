/** What a callsign field keeps of typed text: ASCII letters and digits, upper-cased. */
export function cleanCallsignText(text: string): string {
  return text.replace(/[^A-Za-z0-9]/g, '').toUpperCase()
}
