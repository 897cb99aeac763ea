import { afterEach, describe, expect, it, vi } from 'vitest'
import { chooseWithInput, submitForm } from './mainLayoutFiles'

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('hidden file input', () => {
  it('resolves with nothing on cancel and clears itself for the next choice', async () => {
    const input = document.createElement('input')
    input.type = 'file'
    const click = vi.spyOn(input, 'click').mockImplementation(() => input.dispatchEvent(new Event('cancel')))
    await expect(chooseWithInput(input, '.zip', false)).resolves.toEqual([])
    expect(click).toHaveBeenCalled()
    expect(input.accept).toBe('.zip')
    expect(input.multiple).toBe(false)
  })
})

describe('form upload', () => {
  it('fails with the browser\'s reason when the input cannot be filled, adding nothing to the page', async () => {
    vi.stubGlobal(
      'DataTransfer',
      class {
        items = {
          add() {
            throw new Error('not allowed')
          },
        }
      },
    )
    await expect(submitForm('http://10.0.0.1/api/qso/restore', new File(['x'], 'b.zip'))).rejects.toThrow(
      '浏览器不允许程序化提交文件: not allowed',
    )
    expect(document.querySelector('form, iframe')).toBeNull()
  })

  it('posts into a named frame, finishes after 4 s without a load and removes both 1 s later', async () => {
    vi.useFakeTimers()
    vi.stubGlobal(
      'DataTransfer',
      class {
        private list: File[] = []
        items = { add: (f: File) => this.list.push(f) }
        get files() {
          return this.list as unknown as FileList
        }
      },
    )
    const submit = vi.spyOn(HTMLFormElement.prototype, 'submit').mockImplementation(() => {})
    // jsdom's file input accepts only a real FileList; the stand-in is enough for the form.
    const original = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'files')!
    Object.defineProperty(HTMLInputElement.prototype, 'files', { configurable: true, set() {}, get: () => null })
    let done = false
    const run = submitForm('http://10.0.0.1/api/qso/restore', new File(['x'], 'b.zip')).then(() => (done = true))
    const form = document.querySelector('form')!
    const frame = document.querySelector('iframe')!
    expect(form.method).toBe('post')
    expect(form.enctype).toBe('multipart/form-data')
    expect(form.target).toBe(frame.name)
    expect(frame.name.startsWith('yvo-restore-target-')).toBe(true)
    expect(form.querySelector('input[type=file]')?.getAttribute('name')).toBe('file')
    expect(submit).toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(3999)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await run
    expect(document.querySelector('form')).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1000)
    expect(document.querySelector('form, iframe')).toBeNull()
    Object.defineProperty(HTMLInputElement.prototype, 'files', original)
  })
})
