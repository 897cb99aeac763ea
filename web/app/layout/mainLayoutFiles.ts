// The file side of the layout's data operations: the desktop pickers, the page's
// hidden file inputs, and the two ways of posting a backup to the station.
import { convertAdifToBackupZip, exportBackupZip } from '../../logstore/backupZip'
import { exportDatabaseFile } from '../../logstore/backupDatabase'
import { exportAdifFile } from '../../logstore/adifExport'
import { isDesktopShell, pickAdifFiles, pickBackupZip, type PickedFile } from '../../platform/fileExchange'
import type { FileOps, LayoutFile } from './mainLayoutData'

export const FORM_UPLOAD_TIMEOUT_MS = 4000
export const FORM_CLEANUP_MS = 1000

function fromPicked(file: PickedFile): LayoutFile {
  return { name: file.name, fromPicker: true, arrayBuffer: () => file.arrayBuffer() }
}

function fromBrowserFile(file: File): LayoutFile {
  return { name: file.name, file, arrayBuffer: () => file.arrayBuffer() }
}

/** Opens a hidden file input and resolves with the chosen files (none on cancel). */
export function chooseWithInput(input: HTMLInputElement | null, accept: string, multiple: boolean): Promise<LayoutFile[]> {
  if (!input) return Promise.resolve([])
  return new Promise((resolve) => {
    input.accept = accept
    input.multiple = multiple
    const finish = () => {
      input.removeEventListener('change', finish)
      input.removeEventListener('cancel', finish)
      const list = Array.from(input.files ?? []).map(fromBrowserFile)
      // Cleared so the same file can be chosen again.
      input.value = ''
      resolve(list)
    }
    input.addEventListener('change', finish)
    input.addEventListener('cancel', finish)
    input.click()
  })
}

export async function postMultipart(url: string, file: Blob, name: string): Promise<{ ok: boolean; status: number }> {
  const form = new FormData()
  form.append('file', file, name)
  const reply = await fetch(url, { method: 'POST', body: form })
  return { ok: reply.ok, status: reply.status }
}

/** Posts the file through a hidden form into a hidden frame; the answer stays unread. */
export function submitForm(url: string, file: File, doc: Document = document): Promise<void> {
  const name = 'yvo-restore-target-' + Date.now()
  const frame = doc.createElement('iframe')
  frame.name = name
  frame.hidden = true
  const form = doc.createElement('form')
  form.method = 'POST'
  form.action = url
  form.enctype = 'multipart/form-data'
  form.target = name
  form.hidden = true
  const input = doc.createElement('input')
  input.type = 'file'
  input.name = 'file'
  form.appendChild(input)
  try {
    const transfer = new DataTransfer()
    transfer.items.add(file)
    input.files = transfer.files
  } catch (err) {
    return Promise.reject(new Error('浏览器不允许程序化提交文件: ' + (err instanceof Error ? err.message : String(err))))
  }
  doc.body.appendChild(frame)
  doc.body.appendChild(form)
  return new Promise((resolve) => {
    let done = false
    const finish = () => {
      if (done) return
      done = true
      clearTimeout(timer)
      setTimeout(() => {
        form.remove()
        frame.remove()
      }, FORM_CLEANUP_MS)
      resolve()
    }
    const timer = setTimeout(finish, FORM_UPLOAD_TIMEOUT_MS)
    frame.addEventListener('load', finish, { once: true })
    form.submit()
  })
}

export function createFileOps(inputs: { zip: () => HTMLInputElement | null; adif: () => HTMLInputElement | null }): FileOps {
  return {
    isDesktopShell,
    pickBackupZip: async () => {
      const file = await pickBackupZip()
      return file ? fromPicked(file) : null
    },
    pickAdifFiles: async () => {
      const list = await pickAdifFiles()
      return list ? list.map(fromPicked) : null
    },
    chooseFiles: (accept, multiple) => chooseWithInput(multiple ? inputs.adif() : inputs.zip(), accept, multiple),
    exportDatabaseFile,
    exportAdifFile,
    exportBackupZip,
    convertAdifToBackupZip,
    postMultipart,
    submitForm: (url, file) => submitForm(url, file),
  }
}
