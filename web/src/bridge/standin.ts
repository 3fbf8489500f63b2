import { COMMANDS } from "./commands";
import type { VoryArgs, VoryEvent, VoryTransport } from "./transport";

// A transport that lives entirely in the page. It answers only the commands a test or a developer has
// scripted; everything else is refused the way the native side refuses an unknown command, so a page run
// in a plain browser shows its real failure paths instead of invented data.

export type StandinHandler = (args: VoryArgs) => unknown | Promise<unknown>;

export interface StandinCall {
  command: string;
  args: VoryArgs;
}

export interface StandinEmit {
  event: string;
  payload: unknown;
  target: string | null;
}

export interface Standin {
  transport: VoryTransport;
  calls: StandinCall[];
  emitted: StandinEmit[];
  handle(command: string, handler: StandinHandler): void;
  answer(command: string, value: unknown): void;
  fail(command: string, message: string): void;
  emit(event: string, payload: unknown): number;
  listeners(event: string): number;
  setVersion(version: string | null): void;
  drags: number;
}

export const STANDIN_UNKNOWN_COMMAND = "Vory isn't running here, so this can't be done.";

export function createStandin(label = "page"): Standin {
  const handlers = new Map<string, StandinHandler>();
  const listeners = new Map<string, Map<number, (e: VoryEvent) => void>>();
  let nextId = 1;
  let version: string | null = null;

  const deliver = (event: string, payload: unknown): number => {
    const set = listeners.get(event);
    if (!set) return 0;
    let n = 0;
    for (const [id, fn] of [...set]) {
      fn({ event, id, payload: structuredClone(payload) });
      n += 1;
    }
    return n;
  };

  const standin: Standin = {
    calls: [],
    emitted: [],
    drags: 0,
    transport: {
      async invoke(command, args) {
        standin.calls.push({ command, args });
        const keys = (COMMANDS as Record<string, readonly string[] | null>)[command];
        if (keys === undefined) throw new Error(`unknown command ${command}`);
        if (keys === null ? !(args instanceof Uint8Array) : args instanceof Uint8Array) {
          throw new Error(`${command} got the wrong kind of body`);
        }
        if (keys !== null) {
          const extra = Object.keys(args).filter((k) => !keys.includes(k));
          if (extra.length) throw new Error(`${command} does not take ${extra.join(", ")}`);
        }
        const h = handlers.get(command);
        if (!h) throw new Error(STANDIN_UNKNOWN_COMMAND);
        return structuredClone(await h(args));
      },
      async listen(event, handler) {
        const id = nextId++;
        let set = listeners.get(event);
        if (!set) listeners.set(event, (set = new Map()));
        set.set(id, handler);
        return id;
      },
      async unlisten(event, id) {
        listeners.get(event)?.delete(id);
      },
      async emit(event, payload, target) {
        standin.emitted.push({ event, payload, target: target ?? null });
        if (target === undefined || target === label) deliver(event, payload);
      },
      async appVersion() {
        if (version === null) throw new Error(STANDIN_UNKNOWN_COMMAND);
        return version;
      },
      async startDragging() {
        standin.drags += 1;
      },
    },
    handle(command, handler) {
      handlers.set(command, handler);
    },
    answer(command, value) {
      handlers.set(command, () => value);
    },
    fail(command, message) {
      handlers.set(command, () => {
        throw new Error(message);
      });
    },
    emit(event, payload) {
      return deliver(event, payload);
    },
    listeners(event) {
      return listeners.get(event)?.size ?? 0;
    },
    setVersion(v) {
      version = v;
    },
  };
  return standin;
}
