// Placeholder: replaced by the live audio player.
export type AudioStatus =
  | 'connecting'
  | 'connected'
  | 'playing'
  | 'reconnecting'
  | 'error'
  | 'disconnected'
  | 'idle'

export class WebAudioService {
  async start(_options: { url: string; volumePercent?: number; muted?: boolean }): Promise<void> {}
  async stop(): Promise<void> {}
  async setVolume(_percent: number): Promise<void> {}
  async setMuted(_muted: boolean): Promise<void> {}
  async resume(): Promise<void> {}
  onStatus(_listener: (status: AudioStatus) => void): () => void {
    return () => {}
  }
  onMuteChanged(_listener: (muted: boolean) => void): () => void {
    return () => {}
  }
}
