// The short tag of a station address shown beside speakers in multi-address mode.
import { t } from '../frame/locale'
import type { AddressEntry } from './types'

/**
 * "主" for the active entry, else the entry's number, else its place in the book
 * counted from 1; "?" when the book has no such entry.
 */
export function addressTagText(
  addressId: string,
  addressList: readonly Pick<AddressEntry, 'id' | 'numId'>[],
  activeAddressId: string | null | undefined,
): string {
  if (activeAddressId && addressId === activeAddressId) return t('common.primary', '主')
  const index = addressList.findIndex((a) => a.id === addressId)
  if (index < 0) return '?'
  const numId = addressList[index].numId
  if (numId !== undefined && numId !== null) return String(numId)
  return String(index + 1)
}
