// Keeps one meeting's own notes safe: every change goes to a local copy first and stays there until the
// backend has confirmed a save; loads and saves back off when they fail.
import { apiRequest, kvGet, kvKey, kvSet } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { invoke } from "../../lib/ipc";
import { loadRetryDelay, reconcile, saveNeedsFallback, saveRetryDelay, type LocalCopy } from "./rules";
import { report } from "../../lib/report";

export type SaveStatus = { kind: "idle" } | { kind: "saving" } | { kind: "saved" } | { kind: "failed"; error: string };

export interface SaverEvents {
  onText: (html: string) => void;
  onStatus: (s: SaveStatus) => void;
  onLoaded?: (ok: boolean) => void;
}

const LOCAL_MS = 250;
const SAVE_MS = 1200;

export function localKey(id: string): string {
  return kvKey("ui.notes", id);
}

async function serverNotes(id: string): Promise<string> {
  const d = await invoke<Record<string, unknown>>("meeting_get", { id });
  if (typeof d?.notes_html === "string") return d.notes_html;
  const r = await apiRequest<Record<string, unknown>>(`/api/v1/intelligence/meetings/${encodeURIComponent(id)}`);
  const n = r?.notes ?? r?.notes_html;
  return typeof n === "string" ? n : "";
}

export class NotesSaver {
  private text = "";
  private serverKnown = false;
  // Text typed before the server's notes were known is never saved as it is: it would replace them. It
  // waits for a load, which puts it in front of the server's text.
  private mayWrite = false;
  private typed: string | null = null;
  private dirty = false;
  private saving = false;
  private again = false;
  private attempt = 0;
  private loadFailures = 0;
  private localTimer: ReturnType<typeof setTimeout> | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private loadTimer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(
    private readonly id: string,
    private readonly events: SaverEvents,
  ) {}

  current(): string {
    return this.text;
  }

  async load(): Promise<void> {
    if (this.closed && !this.dirty) return;
    const local = await kvGet<LocalCopy>(localKey(this.id));
    let server: string;
    try {
      server = await serverNotes(this.id);
    } catch {
      if (this.closed) return;
      this.loadFailures += 1;
      // Until the server answers, the local copy is the note; it is saved as soon as that is possible.
      if (local && this.typed === null) {
        this.text = local.html;
        this.events.onText(local.html);
        this.dirty = true;
        if (!local.blind) {
          this.mayWrite = true;
          this.schedule(0);
        }
      }
      this.events.onLoaded?.(false);
      if (!this.closed || this.dirty) this.loadTimer = setTimeout(() => void this.load(), loadRetryDelay(this.loadFailures));
      return;
    }
    this.serverKnown = true;
    this.mayWrite = true;
    this.loadFailures = 0;
    const r = reconcile(server, local, this.typed);
    this.text = r.html;
    if (!this.closed && (this.typed === null || r.html !== this.typed)) this.events.onText(r.html);
    if (r.dropLocal) void invoke("kv_set", { key: localKey(this.id), value: "" }).catch(report("kv_set"));
    if (r.save) {
      this.dirty = true;
      this.writeLocal();
      this.schedule(0);
    }
    this.events.onLoaded?.(true);
  }

  change(html: string): void {
    if (this.closed || html === this.text) return;
    if (!this.serverKnown) this.mayWrite = false;
    this.text = html;
    this.typed = html;
    this.dirty = true;
    if (this.localTimer) clearTimeout(this.localTimer);
    this.localTimer = setTimeout(() => this.writeLocal(), LOCAL_MS);
    this.schedule(SAVE_MS);
  }

  // Saves pending text at once: on blur, when the page hides, when the view closes.
  flush(): void {
    if (this.localTimer) {
      clearTimeout(this.localTimer);
      this.writeLocal();
    }
    if (this.dirty) this.schedule(0);
  }

  // Closing keeps unsaved text going: its loads and saves go on until the backend has it.
  close(): void {
    this.flush();
    this.closed = true;
    if (this.loadTimer && !this.dirty) clearTimeout(this.loadTimer);
  }

  retry(): void {
    this.attempt = 0;
    this.schedule(0);
  }

  private writeLocal(): void {
    this.localTimer = null;
    void kvSet(localKey(this.id), { html: this.text, at: Date.now(), blind: !this.serverKnown });
  }

  private schedule(ms: number): void {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => void this.save(), ms);
  }

  private async save(): Promise<void> {
    this.saveTimer = null;
    if (!this.dirty || !this.mayWrite) return;
    if (this.saving) {
      this.again = true;
      return;
    }
    this.saving = true;
    this.dirty = false;
    const html = this.text;
    this.events.onStatus({ kind: "saving" });
    try {
      try {
        await invoke("meeting_save_notes", { id: this.id, html });
      } catch (err) {
        if (!saveNeedsFallback(errorText(err))) throw err;
        await apiRequest(`/api/v1/intelligence/meetings/${encodeURIComponent(this.id)}/notes`, { method: "PATCH", body: { notes: html } });
      }
      this.attempt = 0;
      if (this.text === html && !this.dirty) {
        void invoke("kv_set", { key: localKey(this.id), value: "" }).catch(report("kv_set"));
        this.events.onStatus({ kind: "saved" });
      }
    } catch (err) {
      this.dirty = true;
      this.attempt += 1;
      const wait = saveRetryDelay(this.attempt);
      if (wait === null) this.events.onStatus({ kind: "failed", error: errorText(err) });
      else this.schedule(wait);
    } finally {
      this.saving = false;
      if (this.again || (this.dirty && this.attempt === 0)) {
        this.again = false;
        this.schedule(0);
      }
    }
  }
}
