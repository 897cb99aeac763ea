import { afterEach, describe, expect, it, vi } from 'vitest'
import { closeTopmostModal, openModalCount, registerModal, resetModalBackStackForTests } from '../../frame/modalBackStack'
import { createBackButtonHandler, EXIT_QUESTION } from './mainLayoutBack'

afterEach(() => resetModalBackStackForTests())

function handler(path: string) {
  let answer: (v: boolean) => void = () => {}
  const deps = {
    openModalCount,
    closeTopmostModal,
    routePath: () => path,
    back: vi.fn(),
    confirm: vi.fn(() => new Promise<boolean>((r) => (answer = r))),
    exit: vi.fn(),
  }
  return { handle: createBackButtonHandler(deps), deps, answer: (v: boolean) => answer(v) }
}

describe('Android Back button', () => {
  it('closes the records dialog before the relay list before the history', () => {
    const open = { records: true, list: true, history: true }
    registerModal(() => open.history, () => (open.history = false), 70)
    registerModal(() => open.list, () => (open.list = false), 50)
    registerModal(() => open.records, () => (open.records = false), 10)
    const { handle, deps } = handler('/dashboard')
    handle({ canGoBack: true })
    expect(open).toEqual({ records: false, list: true, history: true })
    handle({ canGoBack: true })
    expect(open).toEqual({ records: false, list: false, history: true })
    expect(deps.confirm).not.toHaveBeenCalled()
  })

  it('on the dashboard with nothing open asks once, however often Back is pressed, and exits on yes', async () => {
    const { handle, deps, answer } = handler('/dashboard')
    handle({ canGoBack: true })
    handle({ canGoBack: true })
    expect(deps.confirm).toHaveBeenCalledTimes(1)
    expect(deps.confirm).toHaveBeenCalledWith(EXIT_QUESTION)
    answer(true)
    await Promise.resolve()
    await Promise.resolve()
    expect(deps.exit).toHaveBeenCalled()
    expect(deps.back).not.toHaveBeenCalled()
  })

  it('elsewhere goes back when it can, and asks when it cannot', () => {
    const a = handler('/logs')
    a.handle({ canGoBack: true })
    expect(a.deps.back).toHaveBeenCalled()
    const b = handler('/logs')
    b.handle({ canGoBack: false })
    expect(b.deps.confirm).toHaveBeenCalled()
  })
})
