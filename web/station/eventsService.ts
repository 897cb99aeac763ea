// Placeholder: replaced by the push-event service of the station link.
export class WebEventsService {
  async connect(_config: { addressId: string; url: string; apiUrl: string }): Promise<void> {}
  async disconnect(_addressId: string): Promise<void> {}
  async disconnectAll(): Promise<void> {}
  async setPrimary(_addressId: string): Promise<void> {}
  async getSnapshot(_addressId?: string): Promise<{ connections: unknown[] }> {
    return { connections: [] }
  }
  async updateServerName(_addressId: string, _name: string): Promise<void> {}
  async refreshServerInfo(_addressId: string): Promise<void> {}
  onMessage(_listener: (addressId: string, frame: string) => void): () => void {
    return () => {}
  }
  onStatus(_listener: (addressId: string, status: 'connected' | 'reconnecting' | 'disconnected') => void): () => void {
    return () => {}
  }
  onServerInfo(_listener: (addressId: string, server: { uid: number | string; name: string }) => void): () => void {
    return () => {}
  }
}
