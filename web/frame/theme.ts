// Light/dark theme on <html data-theme>, the layout breakpoint and the Android
// host's safe-area insets. The palette itself lives in themeVariables.css.
import { readonly, ref } from 'vue'
import { getHostPlugin } from '../platform/host'

export type Theme = 'light' | 'dark'

export const THEME_STORAGE_KEY = 'yvo_theme'
export const THEME_ATTRIBUTE = 'data-theme'

/** Widths up to this are the phone layout; from PHONE_MAX_WIDTH + 1 the desktop one. */
export const PHONE_MAX_WIDTH = 768

export function isPhoneWidth(width: number = globalThis.innerWidth ?? PHONE_MAX_WIDTH + 1): boolean {
  return width <= PHONE_MAX_WIDTH
}

function readStoredTheme(): string | null {
  try {
    return globalThis.localStorage?.getItem(THEME_STORAGE_KEY) ?? null
  } catch {
    return null
  }
}

function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches === true
  } catch {
    return false
  }
}

/** The stored choice, else the system preference. Anything stored but "dark" is light. */
export function initialTheme(): Theme {
  const stored = readStoredTheme()
  if (stored === 'dark') return 'dark'
  if (stored) return 'light'
  return systemPrefersDark() ? 'dark' : 'light'
}

const themeRef = ref<Theme | null>(null)

/** The theme applied on the root element, or null before the first applyTheme. */
export const currentTheme = readonly(themeRef)

export function applyTheme(theme: Theme): void {
  const value: Theme = theme === 'dark' ? 'dark' : 'light'
  document.documentElement.setAttribute(THEME_ATTRIBUTE, value)
  themeRef.value = value
  try {
    globalThis.localStorage?.setItem(THEME_STORAGE_KEY, value)
  } catch {
    // The theme still applies for this page load.
  }
}

/** Switches away from the theme on the root element, whoever applied it last. */
export function toggleTheme(): Theme {
  const onRoot = document.documentElement.getAttribute(THEME_ATTRIBUTE)
  const inForce: Theme = onRoot === 'dark' || onRoot === 'light' ? onRoot : initialTheme()
  const next: Theme = inForce === 'dark' ? 'light' : 'dark'
  applyTheme(next)
  return next
}

export interface SafeAreaInsets {
  top: number
  bottom: number
  left: number
  right: number
}

export const SAFE_AREA_FALLBACK: Readonly<SafeAreaInsets> = Object.freeze({ top: 36, bottom: 48, left: 0, right: 0 })

export function applySafeAreaInsets(insets: SafeAreaInsets): void {
  const style = document.documentElement.style
  style.setProperty('--safe-inset-top', `${insets.top}px`)
  style.setProperty('--safe-inset-bottom', `${insets.bottom}px`)
  style.setProperty('--safe-inset-left', `${insets.left}px`)
  style.setProperty('--safe-inset-right', `${insets.right}px`)
}

/** What the Android host's system-UI plugin offers. */
export interface SystemUiPlugin {
  getSafeAreaInsets(): Promise<SafeAreaInsets>
  addListener?(event: 'safeAreaChanged', listener: (insets: SafeAreaInsets) => void): unknown
}

/** Android host only: read the insets once, fall back on failure, then follow changes. */
export async function initSafeAreaInsets(plugin: SystemUiPlugin | undefined = getHostPlugin<SystemUiPlugin>('YvoSystemUi')): Promise<void> {
  try {
    if (!plugin) throw new Error('YvoSystemUi plugin unavailable')
    applySafeAreaInsets(await plugin.getSafeAreaInsets())
  } catch (err) {
    console.warn('[YvoSystemUi] getSafeAreaInsets failed, using fallback:', err)
    applySafeAreaInsets(SAFE_AREA_FALLBACK)
  }
  try {
    await plugin?.addListener?.('safeAreaChanged', (insets) => applySafeAreaInsets(insets))
  } catch (err) {
    console.warn('[YvoSystemUi] safeAreaChanged listener failed:', err)
  }
}
