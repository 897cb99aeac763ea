// The address book written into a page's IndexedDB the way the settings page stores it
// ("yvoAddress" in "dirHandles" of "YvoLogsStorage", the config as JSON text), so a
// suite can start the interface on a station without going through the settings page.
import type { Page } from 'playwright-core'
import type { AddressConfig } from '../../../web/live/types'

export interface OneStation {
  host: string
  id?: string
  name?: string
  /** Also tick it in the multi-address selection. */
  selected?: boolean
}

/** A book of one station, active, as adding it on the settings page leaves it. */
export function oneStationBook({ host, id = 'e2e1', name = 'sim', selected = false }: OneStation): AddressConfig {
  return {
    addresses: [{ id, numId: 1, name, host, protocol: 'ws' }],
    activeId: id,
    selectedIds: selected ? [id] : [],
    multiSelectMode: false,
  }
}

/** Stores `book` in the page's origin; the layout reads it when it next starts. */
export async function storeAddressBook(page: Page, book: AddressConfig): Promise<void> {
  await page.evaluate(async (text) => {
    await new Promise<void>((resolve, reject) => {
      const open = indexedDB.open('YvoLogsStorage', 1)
      open.onupgradeneeded = () => open.result.createObjectStore('dirHandles')
      open.onerror = () => reject(open.error)
      open.onsuccess = () => {
        const tx = open.result.transaction('dirHandles', 'readwrite')
        tx.objectStore('dirHandles').put(text, 'yvoAddress')
        tx.oncomplete = () => {
          open.result.close()
          resolve()
        }
        tx.onerror = () => reject(tx.error)
      }
    })
  }, JSON.stringify(book))
}
