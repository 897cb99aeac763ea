// What the three log pages do with `dataQuery`: take their query type when shown, run
// the query through the main layout, debounce the searches and page or widen the
// lists. The views only wire these to their controls.
import { computed, ref } from 'vue'
import type { DataQuery } from './dataQuery'
import { quickFilterDate, toggleQuickFilter, type QuickFilter } from './quickFilters'

export const SEARCH_DEBOUNCE_MS = 300

export interface LogPageInputs {
  dbLoaded: boolean
  selectedFromCallsign: string
  dataQuery: DataQuery
}

/** The main layout's inputs every log page declares; the optional ones default to `LOG_PAGE_DEFAULTS`. */
export interface LogPageProps {
  dbLoaded?: boolean
  selectedFromCallsign?: string
  loading?: boolean
  error?: string
  yvoSyncMessage?: string
  dataQuery: DataQuery
}

export const LOG_PAGE_DEFAULTS = { dbLoaded: false, selectedFromCallsign: '', loading: false, error: '', yvoSyncMessage: '' }

function createDebounce(ms: number) {
  let timer: ReturnType<typeof setTimeout> | null = null
  return {
    run(fn: () => void): void {
      if (timer !== null) clearTimeout(timer)
      timer = setTimeout(() => {
        timer = null
        fn()
      }, ms)
    },
    cancel(): void {
      if (timer !== null) clearTimeout(timer)
      timer = null
    },
  }
}

/** The log table page. `runQuery` asks the main layout for `executeQuery`. */
export function createLogsPage(inputs: () => LogPageInputs, runQuery: () => void) {
  const activeQuickFilter = ref<QuickFilter | ''>('')
  const pickedDate = ref<string | null>(null)
  const loadingMore = ref(false)
  const search = createDebounce(SEARCH_DEBOUNCE_MS)
  const q = () => inputs().dataQuery

  function firstPage(): void {
    q().currentPage = 1
    runQuery()
  }

  function shown(): void {
    const query = q()
    if (query.currentQueryType !== 'all') query.currentQueryType = 'all'
    query.currentPage = 1
    // A date filter kept from an earlier visit is shown, so it can be seen and cleared.
    pickedDate.value = query.filterDate
    activeQuickFilter.value = ''
    if (inputs().dbLoaded) runQuery()
  }

  function setSearch(text: string): void {
    q().searchKeyword = text
    search.run(firstPage)
  }

  function pickDate(date: string | null): void {
    pickedDate.value = date
    q().filterDate = date
    activeQuickFilter.value = ''
    firstPage()
  }

  function chooseQuickFilter(kind: QuickFilter): void {
    activeQuickFilter.value = toggleQuickFilter(activeQuickFilter.value, kind)
    pickedDate.value = null
    q().filterDate = activeQuickFilter.value ? quickFilterDate(activeQuickFilter.value) : null
    firstPage()
  }

  function changePage(page: number): void {
    q().goToPage(page)
    runQuery()
  }

  async function loadMore(): Promise<void> {
    const query = q()
    if (loadingMore.value || !(query.currentPage < query.totalPages)) return
    loadingMore.value = true
    try {
      const { selectedFromCallsign, dbLoaded } = inputs()
      await query.loadMoreData(selectedFromCallsign, dbLoaded)
    } finally {
      loadingMore.value = false
    }
  }

  return {
    activeQuickFilter,
    /** The date field shows the picked date only while no quick filter is on. */
    shownDate: computed(() => (activeQuickFilter.value ? null : pickedDate.value)),
    hasMore: computed(() => q().currentPage < q().totalPages),
    loadingMore,
    shown,
    setSearch,
    pickDate,
    chooseQuickFilter,
    changePage,
    loadMore,
    left: () => search.cancel(),
  }
}

export function createTop20Page(inputs: () => LogPageInputs, runQuery: () => void) {
  return {
    shown(): void {
      const query = inputs().dataQuery
      if (query.currentQueryType !== 'top20Summary') query.currentQueryType = 'top20Summary'
      if (inputs().dbLoaded) runQuery()
    },
  }
}

export function createOldFriendsPage(inputs: () => LogPageInputs, runQuery: () => void) {
  const loadingMore = ref(false)
  const search = createDebounce(SEARCH_DEBOUNCE_MS)
  const q = () => inputs().dataQuery

  function shown(): void {
    const query = q()
    if (query.currentQueryType !== 'oldFriends') query.currentQueryType = 'oldFriends'
    if (inputs().dbLoaded) runQuery()
  }

  function setSearch(text: string): void {
    q().oldFriendsSearchKeyword = text
    search.run(runQuery)
  }

  function loadMore(): void {
    if (loadingMore.value || !q().oldFriendsHasMore) return
    loadingMore.value = true
    try {
      q().loadMoreOldFriends()
    } finally {
      loadingMore.value = false
    }
  }

  return {
    loadingMore,
    friendCount: computed(() => q().oldFriendsResult?.total ?? 0),
    shown,
    setSearch,
    loadMore,
    left: () => search.cancel(),
  }
}
