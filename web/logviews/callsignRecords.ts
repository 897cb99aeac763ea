// State of the dialog that lists every stored record of one contacted callsign.
import { reactive, ref } from 'vue'
import { getCallsignRecords } from '../logstore/logQueries'
import type { CallsignRecordList } from '../logstore/types'

export function createCallsignRecords() {
  const callsignRecords = ref<CallsignRecordList | null>(null)
  const currentCallsign = ref('')
  const showCallsignModal = ref(false)
  const highlightTimestamp = ref<number | null>(null)

  async function showCallsignRecordsModal(callsign: string, fromCallsign: string, timestamp: number | null = null): Promise<void> {
    currentCallsign.value = callsign
    highlightTimestamp.value = timestamp
    callsignRecords.value = await getCallsignRecords(callsign, fromCallsign)
    // Opened only once its rows are in place.
    showCallsignModal.value = true
  }

  async function loadCallsignRecords(fromCallsign: string): Promise<void> {
    callsignRecords.value = await getCallsignRecords(currentCallsign.value, fromCallsign)
  }

  function closeCallsignModal(): void {
    showCallsignModal.value = false
    highlightTimestamp.value = null
  }

  return reactive({
    callsignRecords,
    currentCallsign,
    showCallsignModal,
    highlightTimestamp,
    showCallsignRecordsModal,
    loadCallsignRecords,
    closeCallsignModal,
  })
}

export type CallsignRecordsState = ReturnType<typeof createCallsignRecords>
