// The Android host's Back button: close the topmost dialog, else leave the page, and
// on the dashboard (or with nowhere to go back to) ask before exiting. The question is
// asked once however often Back is pressed meanwhile.
export interface BackDeps {
  openModalCount(): number
  closeTopmostModal(): void
  routePath(): string
  back(): void
  confirm(message: string): Promise<boolean>
  exit(): void
}

export const EXIT_QUESTION = '确定要退出应用吗？'

export function createBackButtonHandler(deps: BackDeps) {
  let asking = false

  async function askExit(): Promise<void> {
    if (asking) return
    asking = true
    try {
      if (await deps.confirm(EXIT_QUESTION)) deps.exit()
    } finally {
      asking = false
    }
  }

  return function handleBackButton(event: { canGoBack?: boolean } | null | undefined): void {
    if (deps.openModalCount() > 0) {
      deps.closeTopmostModal()
      return
    }
    if (deps.routePath() === '/dashboard') {
      void askExit()
      return
    }
    if (event?.canGoBack) {
      deps.back()
      return
    }
    void askExit()
  }
}
