// What the main layout knows about the local log: the own callsigns it holds, the
// selected one and that callsign's header counts.

import { reactive } from 'vue'
import { clearLogDatabase, getCallsignList } from './logDatabase'
import { countAllRecords, countTodayRecords, countUniqueCallsigns } from './logQueries'

export interface LocalDatabaseState {
  dbLoaded: boolean
  availableFromCallsigns: string[]
  selectedFromCallsign: string
  loading: boolean
  totalLogs: number
  todayLogs: number
  uniqueCallsigns: number
}

export interface LocalDatabase extends LocalDatabaseState {
  updateStats(): Promise<void>
  tryRestoreDirectory(): Promise<boolean>
  clearAllData(): Promise<void>
}

export function createLocalDatabase(): LocalDatabase {
  const state = reactive({
    dbLoaded: false,
    availableFromCallsigns: [] as string[],
    selectedFromCallsign: '',
    loading: false,
    totalLogs: 0,
    todayLogs: 0,
    uniqueCallsigns: 0,

    async updateStats(): Promise<void> {
      const own = state.selectedFromCallsign
      if (!own) return
      // Asked together: while the summary is rebuilt they are read from the store, and
      // the rebuild waits while any of them is being read. Set in their order all the same.
      const counts = [countAllRecords(own), countTodayRecords(own), countUniqueCallsigns(own)]
      // the first failure met below reaches the caller; a later one is not left unhandled
      for (const count of counts) count.catch(() => {})
      state.totalLogs = await counts[0]
      state.todayLogs = await counts[1]
      state.uniqueCallsigns = await counts[2]
    },

    async tryRestoreDirectory(): Promise<boolean> {
      try {
        const list = await getCallsignList()
        if (list.length === 0) return false
        state.availableFromCallsigns = list
        state.selectedFromCallsign = list[0]
        await state.updateStats()
        state.dbLoaded = true
        return true
      } catch (e) {
        console.error('[LocalDatabase] 读取本地日志失败:', e)
        state.loading = false
        return false
      }
    },

    async clearAllData(): Promise<void> {
      await clearLogDatabase()
      state.dbLoaded = false
      state.totalLogs = 0
      state.todayLogs = 0
      state.uniqueCallsigns = 0
      state.availableFromCallsigns = []
      state.selectedFromCallsign = ''
    },
  })
  return state
}
