import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import { installStartupErrorHandler, markAppMounted } from './startupErrors'

afterEach(() => {
  document.documentElement.classList.remove('app-mounted')
  delete window.__YVO_SHOW_STARTUP_FALLBACK__
  document.body.innerHTML = ''
})

const Broken = defineComponent({
  setup() {
    return () => {
      throw new Error('render exploded')
    }
  },
})

describe('installStartupErrorHandler', () => {
  it('a failed first render reaches the start-up guard', () => {
    const show = vi.fn()
    window.__YVO_SHOW_STARTUP_FALLBACK__ = show
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    document.body.innerHTML = '<div id="app"></div>'
    const app = createApp(Broken)
    installStartupErrorHandler(app)
    app.mount('#app')
    expect(show).toHaveBeenCalledWith('render exploded')
    expect(console.error).toHaveBeenCalledWith('[App] 界面错误:', expect.any(Error), expect.any(String))
    app.unmount()
  })

  it('after the mount errors are only logged', () => {
    const show = vi.fn()
    window.__YVO_SHOW_STARTUP_FALLBACK__ = show
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    markAppMounted()
    document.body.innerHTML = '<div id="app"></div>'
    const app = createApp({ render: () => h(Broken) })
    installStartupErrorHandler(app)
    app.mount('#app')
    expect(show).not.toHaveBeenCalled()
    expect(console.error).toHaveBeenCalled()
    app.unmount()
  })
})
