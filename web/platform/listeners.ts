// A listener set with the platform members' rules: registering answers an
// unregister function, and a throwing listener is logged without stopping the rest.
import type { Unsubscribe } from './types'

export class ListenerSet<Args extends unknown[]> {
  private readonly listeners = new Set<(...args: Args) => void>()

  constructor(private readonly logPrefix: string) {}

  add(listener: (...args: Args) => void): Unsubscribe {
    // Wrap so that registering one function twice gives two independent entries.
    const entry = (...args: Args) => listener(...args)
    this.listeners.add(entry)
    return () => {
      this.listeners.delete(entry)
    }
  }

  emit(...args: Args): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(...args)
      } catch (err) {
        console.warn(`${this.logPrefix} listener error:`, err)
      }
    }
  }

  get size(): number {
    return this.listeners.size
  }
}
