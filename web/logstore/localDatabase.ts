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
  // Bumped by every count refresh and by a clear: a refresh overtaken by a later one, or
  // by a clear, sets nothing, so a slow answer never puts back figures the log no longer has.
  let countsRun = 0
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
      const run = ++countsRun
      const counts = [countAllRecords(own), countTodayRecords(own), countUniqueCallsigns(own)]
      // the first failure met below reaches the caller; a later one is not left unhandled
      for (const count of counts) count.catch(() => {})
      const total = await counts[0]
      if (run !== countsRun) return
      state.totalLogs = total
      const today = await counts[1]
      if (run !== countsRun) return
      state.todayLogs = today
      const unique = await counts[2]
      if (run !== countsRun) return
      state.uniqueCallsigns = unique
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
      countsRun++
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
