// The interface speaks Chinese (the source language, written at every point of use)
// or English (from the dictionary). One language value per page load; only views
// translate, stores and services keep producing Chinese.
import { computed, readonly, ref } from 'vue'
import { englishDictionary } from './englishDictionary'

export type Locale = 'zh-CN' | 'en'

export const LOCALE_STORAGE_KEY = 'yvo_locale'
const CHINESE_TITLE = 'YVO仪表盘'

export type PlaceholderParams = Record<string, unknown>

function readStoredLocale(): Locale {
  try {
    return globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY) === 'en' ? 'en' : 'zh-CN'
  } catch {
    return 'zh-CN'
  }
}

function writeStoredLocale(value: Locale): void {
  try {
    globalThis.localStorage?.setItem(LOCALE_STORAGE_KEY, value)
  } catch {
    // Without storage the choice lasts for this page load only.
  }
}

function syncDocument(value: Locale): void {
  if (typeof document === 'undefined') return
  document.documentElement.setAttribute('lang', value)
  document.title = value === 'en' ? englishDictionary['app.name'] || 'YVO Dashboard' : CHINESE_TITLE
}

/**
 * Replaces every "{name}" by its value, param by param in insertion order. Uses
 * split/join rather than String.replace so a "$" in a value is never read as a
 * replacement pattern.
 */
export function interpolatePlaceholders(text: string, params?: PlaceholderParams | null): string {
  if (!params) return text
  let result = text
  for (const [name, value] of Object.entries(params)) {
    result = result.split('{' + name + '}').join(String(value))
  }
  return result
}

const localeRef = ref<Locale>(readStoredLocale())
syncDocument(localeRef.value)

/** The language in force, observable; change it through setLocale/toggleLocale. */
export const locale = readonly(localeRef)
export const isEnglish = computed(() => localeRef.value === 'en')

export function t(key: string, fallback: string = key, params?: PlaceholderParams | null): string {
  const chosen = localeRef.value === 'en' ? englishDictionary[key] : fallback
  const text = chosen === undefined || chosen === '' ? fallback : chosen
  return interpolatePlaceholders(text, params)
}

export function setLocale(value: string): void {
  const next: Locale = value === 'en' ? 'en' : 'zh-CN'
  localeRef.value = next
  writeStoredLocale(next)
  syncDocument(next)
}

export function toggleLocale(): void {
  setLocale(localeRef.value === 'en' ? 'zh-CN' : 'en')
}

/** The one localisation service of the page load. */
export const LocaleService = {
  locale,
  isEnglish,
  t,
  setLocale,
  toggleLocale,
  interpolatePlaceholders,
}

export function useLocale(): typeof LocaleService {
  return LocaleService
}
