// State of the date picker: the month shown (UTC), its statistics from the local log
// and the cells drawn from them. Only the newest statistics read may land.
import { computed, ref, shallowRef } from 'vue'
import { utcDayKey } from '../logstore/logDatabase'
import { getMonthStats } from '../logstore/logQueries'
import type { MonthStats } from '../logstore/types'
import { buildMonthCells, shiftMonth, yearMonthOf, type YearMonth } from './calendar'

function emptyStats(): MonthStats {
  return { dailyStats: {}, monthTotal: 0, yearTotal: 0 }
}

export function createDatePickerModel(fromCallsign: () => string | null | undefined) {
  const shown = ref<YearMonth>(yearMonthOf(Date.now())!)
  const stats = shallowRef<MonthStats>(emptyStats())
  let seq = 0

  async function loadStats(): Promise<void> {
    const mine = ++seq
    const own = fromCallsign()
    if (!own) {
      stats.value = emptyStats()
      return
    }
    const { year, month } = shown.value
    try {
      const result = await getMonthStats(own, year, month)
      if (mine === seq) stats.value = result
    } catch (err) {
      console.error('加载月度统计失败:', err)
      if (mine === seq) stats.value = emptyStats()
    }
  }

  function step(delta: number): Promise<void> {
    shown.value = shiftMonth(shown.value, delta)
    return loadStats()
  }

  /** Shows the month of a date; true when that changed the month. */
  function showMonthOf(date: string | null | undefined): boolean {
    const target = date ? yearMonthOf(date) : null
    if (!target || (target.year === shown.value.year && target.month === shown.value.month)) return false
    shown.value = target
    return true
  }

  const cells = computed(() => buildMonthCells(shown.value, stats.value.dailyStats, utcDayKey(Date.now() / 1000)))

  return { shown, stats, cells, loadStats, step, showMonthOf }
}
