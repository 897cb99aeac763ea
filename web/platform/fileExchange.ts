// Saving generated files, reading picked files and opening outside links, the
// same calls in every host: the desktop shell's native dialogs and whole-file
// commands, a browser's download and file inputs, or the mobile host's document
// folder and share sheet.
import { getHostPlatform, getHostPlugin } from './host'

export interface SavedFileResult {
  platform: string
  savedPath?: string
  displayPath?: string
  filename?: string
  uri?: string
  canceled?: boolean
}

export interface PickedFile {
  name: string
  path: string
  /** A fresh copy of the file's bytes on every call. */
  arrayBuffer(): Promise<ArrayBuffer>
}

export type ExportData = string | Uint8Array | ArrayBuffer | ArrayBufferView | Blob

export interface DialogFilter {
  name: string
  extensions: string[]
}

interface ShellBridge {
  invoke(command: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>
}

interface FilesystemPlugin {
  writeFile(options: { path: string; data: string; directory: string; recursive: boolean }): Promise<{ uri: string }>
}

interface SharePlugin {
  share(options: { title: string; files: string[]; dialogTitle: string }): Promise<unknown>
}

/** Revoking sooner can cut a download short in some web views. */
export const DOWNLOAD_URL_LIFETIME_MS = 30_000

export function isDesktopShell(): boolean {
  try {
    return Boolean((globalThis as { desktopShellFlag?: unknown }).desktopShellFlag)
  } catch {
    return false
  }
}

function bridge(): ShellBridge {
  const value = (globalThis as { shellBridge?: ShellBridge }).shellBridge
  if (!value || typeof value.invoke !== 'function') throw new Error('桌面外壳通道不可用')
  return value
}

/** Save-dialog filters: the file's own extension first, else one guessed from the type. */
export function saveDialogFilters(name: string, type: string): DialogFilter[] {
  const dot = name.lastIndexOf('.')
  const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : ''
  if (extension !== '') return [{ name: extension.toUpperCase(), extensions: [extension] }]
  const lowerType = (type || '').toLowerCase()
  if (lowerType.includes('sqlite')) return [{ name: 'SQLite DB', extensions: ['db'] }]
  if (lowerType.includes('text')) return [{ name: 'Text', extensions: ['txt', 'adi', 'adif'] }]
  return []
}

function isBlob(data: unknown): data is Blob {
  return typeof Blob !== 'undefined' && data instanceof Blob
}

async function toBytes(data: ExportData): Promise<Uint8Array> {
  if (data instanceof Uint8Array) return data
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  if (isBlob(data)) return new Uint8Array(await data.arrayBuffer())
  return new TextEncoder().encode(String(data))
}

function toBlob(data: ExportData, type: string): Blob {
  if (isBlob(data)) return data
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
    const view = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
    return new Blob([view as Uint8Array<ArrayBuffer>], { type })
  }
  return new Blob([String(data)], { type: type || 'text/plain' })
}

function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const url = String(reader.result)
      resolve(url.slice(url.indexOf(',') + 1))
    }
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })
}

async function saveThroughDialog(name: string, data: ExportData, type: string): Promise<SavedFileResult> {
  const shell = bridge()
  const filters = saveDialogFilters(name, type)
  const options: Record<string, unknown> = { title: '保存 ' + name, defaultPath: name }
  if (filters.length > 0) options.filters = filters
  options.canCreateDirectories = true
  const path = await shell.invoke('plugin:dialog|save', { options })
  if (typeof path !== 'string' || path === '') return { platform: 'desktop', canceled: true }

  const bytes = await toBytes(data)
  await shell.invoke('plugin:fs|write_file', bytes, { headers: { path: encodeURIComponent(path) } })
  return { platform: 'desktop', savedPath: path, displayPath: path }
}

function downloadInBrowser(name: string, data: ExportData, type: string): void {
  const url = URL.createObjectURL(toBlob(data, type))
  const link = document.createElement('a')
  link.href = url
  link.download = name
  link.rel = 'noopener'
  link.style.display = 'none'
  document.body.appendChild(link)
  link.click()
  link.remove()
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS)
}

async function writeInNativeHost(name: string, data: ExportData, type: string): Promise<SavedFileResult> {
  const platform = getHostPlatform()
  const filesystem = getHostPlugin<FilesystemPlugin>('Filesystem')
  const base64 = await blobToBase64(toBlob(data, type))
  const path = 'YVO-Dashboard/' + name
  const write = async (directory: string) => {
    if (!filesystem) throw new Error('Filesystem 插件不可用')
    return filesystem.writeFile({ path, data: base64, directory, recursive: true })
  }
  try {
    const { uri } = await write('DOCUMENTS')
    return { platform, savedPath: path, uri, displayPath: '文档/' + path }
  } catch (err) {
    console.warn('[exportFile] 写入 Documents 失败，回退到 Data 目录:', err)
  }
  const { uri } = await write('DATA')
  return { platform, savedPath: path, uri, displayPath: '应用目录/' + path }
}

export async function exportFile(name: string, data: ExportData, type: string): Promise<SavedFileResult> {
  if (isDesktopShell()) return saveThroughDialog(name, data, type)
  if (getHostPlatform() === 'web') {
    downloadInBrowser(name, data, type)
    return { platform: 'web', filename: name, displayPath: name }
  }
  return writeInNativeHost(name, data, type)
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] ?? path
}

function answerToBytes(answer: unknown): Uint8Array {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer.slice(0))
  if (ArrayBuffer.isView(answer)) {
    return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength).slice()
  }
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[])
  throw new Error('读取文件失败: 无法识别的文件内容')
}

async function readPicked(shell: ShellBridge, path: string): Promise<PickedFile> {
  const bytes = answerToBytes(await shell.invoke('plugin:fs|read_file', { path }))
  return {
    name: lastSegment(path),
    path,
    // Callers may hand the buffer on to code that transfers or detaches it.
    arrayBuffer: async () => bytes.slice().buffer,
  }
}

export async function pickBackupZip(): Promise<PickedFile | null> {
  if (!isDesktopShell()) return null
  const shell = bridge()
  const answer = await shell.invoke('plugin:dialog|open', {
    options: { title: '选择 YVO 备份 ZIP 文件', multiple: false, filters: [{ name: 'YVO 备份 ZIP', extensions: ['zip'] }] },
  })
  const path = Array.isArray(answer) ? answer[0] : answer
  if (typeof path !== 'string' || path === '') return null
  return readPicked(shell, path)
}

export async function pickAdifFiles(): Promise<PickedFile[] | null> {
  if (!isDesktopShell()) return null
  const shell = bridge()
  const answer = await shell.invoke('plugin:dialog|open', {
    options: { title: '选择 ADIF 文件', multiple: true, filters: [{ name: 'ADIF', extensions: ['adi', 'adif'] }] },
  })
  const list = Array.isArray(answer) ? answer : typeof answer === 'string' ? [answer] : []
  const paths = list.filter((p): p is string => typeof p === 'string' && p !== '')
  return Promise.all(paths.map((path) => readPicked(shell, path)))
}

export async function openExternalUrl(url: string): Promise<void> {
  if (!url) return
  if (isDesktopShell()) {
    try {
      await bridge().invoke('plugin:opener|open_url', { url })
    } catch (err) {
      console.warn('[openExternalUrl] 打开链接失败:', err)
    }
    return
  }
  window.open(url, '_blank', 'noopener,noreferrer')
}

export function openExternalLink(event: Event, url: string): void {
  if (!url) return
  event.preventDefault()
  event.stopPropagation()
  void openExternalUrl(url)
}

export async function shareFile(uri: string | undefined, name: string): Promise<void> {
  if (!uri) return
  const share = getHostPlugin<SharePlugin>('Share')
  if (!share) return
  await share.share({ title: '分享 ' + name, files: [uri], dialogTitle: '选择分享方式' })
}
