export interface VoryEvent {
  event: string;
  id: number;
  payload: unknown;
}

export type VoryArgs = Record<string, unknown> | Uint8Array;

export interface VoryTransport {
  invoke(command: string, args: VoryArgs): Promise<unknown>;
  listen(event: string, handler: (event: VoryEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  emit(event: string, payload: unknown, targetLabel?: string): Promise<void>;
  appVersion(): Promise<string>;
  startDragging(): Promise<void>;
}
