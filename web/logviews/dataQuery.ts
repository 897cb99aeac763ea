// Query state of the log table, TOP20 and old-friends pages. It only reads the local
// log; every query reads and orders the own callsign's records afresh.
import { computed, reactive, ref } from 'vue'
import { LOG_PAGE_SIZE, OLD_FRIENDS_PAGE_SIZE } from '../frame/navigation'
import { queryLogPage, queryOldFriends, queryTop20 } from '../logstore/logQueries'
import type { LogPage, LogQueryType, OldFriend, Top20Result } from '../logstore/types'

export interface OldFriendsWindow {
  data: OldFriend[]
  total: number
  page: 1
  pageSize: number
  totalPages: number
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message)
  return String(error)
}

function friendsWindow(all: OldFriend[], count: number): OldFriendsWindow {
  return {
    data: all.slice(0, count),
    total: all.length,
    page: 1,
    pageSize: OLD_FRIENDS_PAGE_SIZE,
    totalPages: Math.ceil(all.length / OLD_FRIENDS_PAGE_SIZE),
  }
}

export function createDataQuery() {
  const loading = ref(false)
  const error = ref<string | null>(null)
  const queryResult = ref<LogPage | null>(null)
  const top20Result = ref<Top20Result | null>(null)
  const oldFriendsResult = ref<OldFriendsWindow | null>(null)
  const oldFriendsAllData = ref<OldFriend[]>([])
  const oldFriendsDisplayCount = ref(OLD_FRIENDS_PAGE_SIZE)
  const currentPage = ref(1)
  const currentQueryType = ref<LogQueryType>('all')
  const searchKeyword = ref('')
  const oldFriendsSearchKeyword = ref('')
  const filterDate = ref<string | null>(null)

  const totalPages = computed(() => (queryResult.value && queryResult.value.totalPages) || 0)
  const totalRecords = computed(() => queryResult.value?.total ?? 0)
  const oldFriendsHasMore = computed(() => oldFriendsDisplayCount.value < oldFriendsAllData.value.length)

  // Queries may overlap (a sync completing while the user types): only the latest
  // one started may write results, and it alone ends `loading`.
  let latest = 0

  async function executeQuery(fromCallsign: string, dbLoaded: boolean): Promise<void> {
    if (!dbLoaded || !fromCallsign) return
    const serial = ++latest
    const current = () => serial === latest
    loading.value = true
    error.value = null
    try {
      const type = currentQueryType.value
      if (type === 'top20Summary') {
        const result = await queryTop20(fromCallsign)
        if (!current()) return
        top20Result.value = result
        queryResult.value = null
        oldFriendsResult.value = null
      } else if (type === 'oldFriends') {
        const list = await queryOldFriends(oldFriendsSearchKeyword.value.trim(), fromCallsign)
        if (!current()) return
        oldFriendsAllData.value = list
        oldFriendsDisplayCount.value = OLD_FRIENDS_PAGE_SIZE
        oldFriendsResult.value = friendsWindow(list, OLD_FRIENDS_PAGE_SIZE)
        queryResult.value = null
        top20Result.value = null
      } else {
        const page = await queryLogPage(
          currentPage.value,
          LOG_PAGE_SIZE,
          searchKeyword.value.trim(),
          fromCallsign,
          filterDate.value,
        )
        if (!current()) return
        queryResult.value = page
        top20Result.value = null
        oldFriendsResult.value = null
      }
    } catch (err) {
      if (!current()) return
      error.value = '查询失败: ' + messageOf(err)
      queryResult.value = null
      top20Result.value = null
      oldFriendsResult.value = null
    } finally {
      if (current()) loading.value = false
    }
  }

  function goToPage(page: number): void {
    const result = queryResult.value
    if (result && page >= 1 && page <= result.totalPages) currentPage.value = page
  }

  async function loadMoreData(fromCallsign: string, dbLoaded: boolean): Promise<void> {
    const result = queryResult.value
    if (!dbLoaded || !fromCallsign || currentQueryType.value !== 'all' || !result) return
    if (currentPage.value >= result.totalPages) return
    const serial = latest
    const next = currentPage.value + 1
    try {
      const page = await queryLogPage(next, LOG_PAGE_SIZE, searchKeyword.value.trim(), fromCallsign, filterDate.value)
      // A query started meanwhile owns the results now.
      if (serial !== latest || queryResult.value !== result) return
      if (page.data.length > 0) {
        queryResult.value = { ...result, data: [...result.data, ...page.data] }
        currentPage.value = next
      }
    } catch (err) {
      console.error('加载更多数据失败:', err)
    }
  }

  function loadMoreOldFriends(): void {
    const all = oldFriendsAllData.value
    if (oldFriendsDisplayCount.value >= all.length) return
    oldFriendsDisplayCount.value = Math.min(oldFriendsDisplayCount.value + OLD_FRIENDS_PAGE_SIZE, all.length)
    oldFriendsResult.value = friendsWindow(all, oldFriendsDisplayCount.value)
  }

  return reactive({
    loading,
    error,
    queryResult,
    top20Result,
    oldFriendsResult,
    oldFriendsAllData,
    oldFriendsDisplayCount,
    currentPage,
    currentQueryType,
    searchKeyword,
    oldFriendsSearchKeyword,
    filterDate,
    totalPages,
    totalRecords,
    oldFriendsHasMore,
    executeQuery,
    goToPage,
    loadMoreData,
    loadMoreOldFriends,
  })
}

export type DataQuery = ReturnType<typeof createDataQuery>
