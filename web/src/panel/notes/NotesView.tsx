// The Notes view: recorded meetings and local drafts, one meeting's page with the user's own notes, and
// the recording control.
import { ArrowLeft, Copy, Pause, Play, Plus, Square } from "lucide-react";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useEvent, useNow } from "../../lib/ipc";
import { isEditableTarget } from "../../lib/keys";
import { Markdown } from "../../lib/markdown";
import { formatDuration, meetingTitle, parseTime, startLabel, whenLabel } from "../../lib/naming";
import type { RuntimeStatus } from "../../lib/status";
import { ErrorBlock } from "../Blocks";
import { useGo } from "../nav";
import { AskComposer } from "../ask/Composer";
import type { EditorHandle } from "../editor/Editor";
import { actionItems, insightLists, meetingDetails, type ActionItem } from "./details";
import { comingUp, draftFor, keptFolder, linkedEvent, parseFolders, type LinkedEvent } from "./rules";
import { copyNotesText, elapsedLabel, htmlIsEmpty, meetingPhase, mergeLive, normaliseDrafts, normaliseItem, parseTranscript, peopleLine, pollInterval, sentTo, shareHtml, shareSubject, shareText, type Draft, type MeetingDetails, type MeetingRow } from "./rules";
import * as api from "./client";
import { NotesSaver, type SaveStatus } from "./saver";
import { report, reportThen } from "../../lib/report";

const Editor = lazy(() => import("../editor/Editor"));

const LIVE = new Set(["starting", "recording", "paused", "finishing"]);

type Mode = { kind: "list" } | { kind: "meeting"; id: string; startedHere?: boolean; finishedAt?: number | null } | { kind: "draft"; id: string };

function newDraft(linked?: LinkedEvent): Draft {
  const now = Date.now();
  const id = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${now}-${Math.random().toString(36).slice(2, 8)}`;
  return { id, title: "", html: "", created_at: now, updated_at: now, ...(linked ? { linked } : {}) };
}

function useDrafts() {
  const [drafts, setDrafts] = useState<Draft[] | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef<Draft[]>([]);
  useEffect(() => {
    void (async () => {
      let list = normaliseDrafts((await api.newNoteDrafts()) ?? []);
      const older = await api.olderNewNote();
      if (older && typeof older === "object" && older.id) {
        list = normaliseDrafts([older, ...list]);
        void api.storeNewNoteDrafts(list);
        void api.clearNewNote().catch(report("kv_set"));
      }
      latest.current = list;
      setDrafts(list);
    })();
    const hide = () => document.hidden && void api.storeNewNoteDrafts(normaliseDrafts(latest.current));
    document.addEventListener("visibilitychange", hide);
    return () => document.removeEventListener("visibilitychange", hide);
  }, []);
  const update = useCallback((fn: (l: Draft[]) => Draft[]) => {
    latest.current = fn(latest.current);
    setDrafts(latest.current);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void api.storeNewNoteDrafts(normaliseDrafts(latest.current)), 300);
  }, []);
  return { drafts: drafts ?? [], loaded: drafts !== null, update };
}

export function NotesView({ target, snapshot }: { target: Record<string, unknown> | null; focusKey: number; snapshot: RuntimeStatus | null }) {
  const rec = snapshot?.recording;
  const liveId = rec && LIVE.has(rec.state) ? rec.session_id : null;
  const [mode, setMode] = useState<Mode | null>(null);
  const { drafts, update } = useDrafts();

  useEffect(() => {
    if (target?.new) {
      const d = newDraft();
      update((l) => [d, ...l]);
      setMode({ kind: "draft", id: d.id });
    } else if (typeof target?.id === "string" || typeof target?.id === "number") setMode({ kind: "meeting", id: String(target.id), finishedAt: target.justFinished ? Date.now() : null });
    else if (liveId) setMode({ kind: "meeting", id: liveId });
    else setMode({ kind: "list" });
    // only the navigation decides where the view opens
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target]);
  useEvent<string>("notes:open", (id) => typeof id === "string" && id && setMode({ kind: "meeting", id }));

  if (!mode) return null;
  if (mode.kind === "draft") {
    const d = drafts.find((x) => x.id === mode.id);
    return (
      <DraftPage
        draft={d ?? null}
        liveId={liveId}
        recState={rec?.state ?? "idle"}
        onChange={(patch) => update((l) => l.map((x) => (x.id === mode.id ? { ...x, ...patch, updated_at: Date.now() } : x)))}
        onBack={() => {
          update((l) => normaliseDrafts(l));
          setMode({ kind: "list" });
        }}
        onBecameMeeting={(id, html) => {
          if (!htmlIsEmpty(html)) void api.storeLocalCopy(id, { html, at: Date.now(), blind: true });
          update((l) => l.filter((x) => x.id !== mode.id));
          setMode({ kind: "meeting", id, startedHere: true });
        }}
      />
    );
  }
  if (mode.kind === "meeting") return <MeetingPage key={mode.id} id={mode.id} snapshot={snapshot} startedHere={!!mode.startedHere} finishedAt={mode.finishedAt ?? null} onBack={() => setMode({ kind: "list" })} onOpen={(id) => setMode({ kind: "meeting", id })} />;
  return (
    <MeetingList
      snapshot={snapshot}
      drafts={drafts}
      onOpen={(id) => setMode({ kind: "meeting", id })}
      onDraft={(id) => setMode({ kind: "draft", id })}
      onEvent={(e) => {
        const had = draftFor(drafts, e.key);
        if (had) return setMode({ kind: "draft", id: had.id });
        const d = newDraft(e);
        update((l) => [d, ...l]);
        setMode({ kind: "draft", id: d.id });
      }}
      onNew={() => {
        const d = newDraft();
        update((l) => [d, ...l]);
        setMode({ kind: "draft", id: d.id });
      }}
    />
  );
}

// Search on notes is the native side's to show; the page's own navigation is the fallback.
function searchNotes(go: ReturnType<typeof useGo>) {
  api.showSearch().catch((err) => (report("panel_show")(err), go("search", { kind: "notes" })));
}

function rowName(r: MeetingRow): string {
  return meetingTitle(r.title ?? null, r.platform ?? null, parseTime(r.started_at)) || "Meeting";
}

function MeetingList({ snapshot, drafts, onOpen, onDraft, onEvent, onNew }: { snapshot: RuntimeStatus | null; drafts: Draft[]; onOpen: (id: string) => void; onDraft: (id: string) => void; onEvent: (e: LinkedEvent) => void; onNew: () => void }) {
  const go = useGo();
  const [chosenFolder, setFolder] = useState<string | null>(null);
  const folders = useCached("meetings.folders", () => api.meetingFolders().then(parseFolders), { refreshMs: 5 * 60_000 });
  const folder = keptFolder(chosenFolder, folders.data);
  useEffect(() => {
    if (folder !== chosenFolder) setFolder(folder);
  }, [folder, chosenFolder]);
  const list = useCached<MeetingRow[]>(folder ? `meetings.folder.${folder}` : "meetings.list", () => api.meetingsList(folder), { refreshMs: 60_000 });
  const [show, setShow] = useState<"all" | "meetings" | "notes">("all");
  const [expanded, setExpanded] = useState(false);
  const now = useNow(60_000);
  const wide = typeof window !== "undefined" && window.innerWidth >= 720;
  const next = useMemo(() => comingUp(snapshot?.upcoming, now, wide ? 6 : 4), [snapshot?.upcoming, now, wide]);
  const recState = snapshot?.recording?.state;
  useEffect(() => list.refresh(), [recState]); // eslint-disable-line react-hooks/exhaustive-deps
  useEvent("recording:finished", () => list.refresh());
  useEvent("notes:ready", () => list.refresh());
  const rows = useMemo(() => mergeLive(Array.isArray(list.data) ? list.data : [], snapshot?.recording ?? null), [list.data, snapshot?.recording]);
  const live = rows.filter((r) => r.live);
  const rest = rows.filter((r) => !r.live);
  // Folders hold meetings only, so a chosen folder leaves the drafts out.
  const shownDrafts = show === "meetings" || folder ? [] : drafts.filter((d) => d.title.trim() || !htmlIsEmpty(d.html) || linkedEvent(d));
  const shownRows = show === "notes" ? [] : rest;

  const header = (
    <div className="flex items-center gap-2 px-3 pt-2">
      <select aria-label="Show" value={show} onChange={(e) => setShow(e.target.value as typeof show)} className="h-8 min-w-0 rounded-sm border border-border bg-background px-2 text-[13px]">
        <option value="all">All</option>
        <option value="meetings">Meetings</option>
        <option value="notes">Notes</option>
      </select>
      {(folders.data?.length ?? 0) > 0 && (
        <select aria-label={folder ? `Folder: ${folders.data!.find((f) => f.id === folder)?.name ?? ""}` : "Filter by folder"} value={folder ?? ""} onChange={(e) => setFolder(e.target.value || null)} className="h-8 min-w-0 max-w-40 rounded-sm border border-border bg-background px-2 text-[13px]">
          <option value="">All folders</option>
          {folders.data!.map((f) => (
            <option key={f.id} value={f.id}>{`${f.name} (${f.meeting_count})`}</option>
          ))}
        </select>
      )}
      <span className="flex-1" />
      <Button size="sm" variant="ghost" onClick={() => searchNotes(go)}>
        Search all notes
      </Button>
      <Button size="sm" variant="primary" icon={<Plus size={13} aria-hidden />} onClick={onNew}>
        New note
      </Button>
    </div>
  );
  let body;
  if (list.error && !list.data) body = <ErrorBlock error={list.error} title="Couldn’t load your meetings" onRetry={list.refresh} />;
  else if (list.loading && !list.data) body = <Skeleton rows={5} className="p-3" />;
  else if (folder && !rest.length)
    body = <p className="px-5 py-6 text-[13.5px] text-muted-foreground">Nothing in this folder yet</p>;
  else if (!rows.length && !shownDrafts.length)
    body = (
      <div className="px-5 py-6">
        <p className="text-[15px] font-semibold">No meetings yet</p>
        <p className="text-[13.5px] text-muted-foreground">Start one with New note, or from the strip.</p>
      </div>
    );
  else
    body = (
      <div className="flex flex-col gap-3 px-3 py-2">
        {live.length > 0 && <Group label="Recording now" rows={live.map((r) => ({ key: r.id, name: rowName(r), when: "Live", open: () => onOpen(r.id) }))} />}
        {shownDrafts.length > 0 && <Group label="Notes" rows={shownDrafts.map((d) => ({ key: d.id, name: d.title.trim() || linkedEvent(d)?.title || "New note", when: whenLabel(d.updated_at, now), open: () => onDraft(d.id) }))} />}
        {groupByDay(shownRows, now).map(([label, g]) => (
          <Group key={label} label={label} rows={g.map((r) => ({ key: r.id, name: rowName(r), preview: r.summary ?? "", when: whenLabel(parseTime(r.started_at), now), open: () => onOpen(r.id) }))} />
        ))}
      </div>
    );
  const first = next[0];
  const nextWhen = (e: LinkedEvent) => (e.start_ms <= now ? "Now" : e.start_ms - now < 12 * 3_600_000 ? startLabel(e.start_ms, now) : whenLabel(e.start_ms, now));
  const upcomingRow = first && (
    <div className="px-3 pt-1">
      <button type="button" aria-expanded={expanded} onClick={() => setExpanded((x) => !x)} data-now={first.start_ms <= now || undefined} className={`w-full truncate rounded-sm px-2 py-1 text-left text-[12.5px] hover:bg-secondary ${first.start_ms <= now ? "font-semibold text-primary" : "text-muted-foreground"}`}>
        {`Next · ${first.title} · ${nextWhen(first)}`}
      </button>
      {expanded && (
        <div aria-label="Coming up" role="group">
          <p className="px-2 pt-1 text-[11.5px] font-semibold text-muted-foreground uppercase">Coming up</p>
          <ul>
            {next.map((e) => (
              <li key={e.key}>
                <button type="button" data-row onClick={() => onEvent(e)} className="flex w-full items-baseline gap-2 rounded-sm px-2 py-1.5 text-left hover:bg-secondary">
                  <span className="min-w-0 flex-1 truncate text-[13.5px]">{e.title}</span>
                  <span className="text-[12px] text-muted-foreground">{nextWhen(e)}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
  return (
    <section aria-label="Notes" data-view="notes" className="flex h-full flex-col">
      {header}
      {upcomingRow}
      <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
    </section>
  );
}

function groupByDay(rows: MeetingRow[], now: number): [string, MeetingRow[]][] {
  const start = new Date(now);
  start.setHours(0, 0, 0, 0);
  const today = start.getTime();
  const groups = new Map<string, MeetingRow[]>();
  for (const r of rows) {
    const t = parseTime(r.started_at);
    const label = t >= today ? "Today" : t >= today - 86_400_000 ? "Yesterday" : "Earlier";
    groups.set(label, [...(groups.get(label) ?? []), r]);
  }
  return ["Today", "Yesterday", "Earlier"].filter((l) => groups.has(l)).map((l) => [l, groups.get(l)!]);
}

function Group({ label, rows }: { label: string; rows: { key: string; name: string; preview?: string; when: string; open: () => void }[] }) {
  return (
    <div>
      <p className="px-2 pb-1 text-[11.5px] font-semibold text-muted-foreground uppercase">{label}</p>
      <ul>
        {rows.map((r) => (
          <li key={r.key}>
            <button type="button" data-row onClick={r.open} className="flex w-full items-baseline gap-2 rounded-sm px-2 py-1.5 text-left hover:bg-secondary">
              <span className="min-w-0 flex-1">
                <span className="block truncate text-[13.5px]">{r.name}</span>
                {r.preview ? <span className="block truncate text-[12px] text-muted-foreground">{r.preview.split("\n")[0]}</span> : null}
              </span>
              <span className="text-[12px] text-muted-foreground">{r.when}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function DraftPage({ draft, liveId, recState, onChange, onBack, onBecameMeeting }: { draft: Draft | null; liveId: string | null; recState: string; onChange: (p: Partial<Draft>) => void; onBack: () => void; onBecameMeeting: (id: string, html: string) => void }) {
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const handle = useRef<EditorHandle | null>(null);
  const html = useRef(draft?.html ?? "");
  const mine = useRef(false);
  useEffect(() => {
    if (liveId && mine.current) onBecameMeeting(liveId, html.current);
  }, [liveId]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!draft) return null;
  const start = async () => {
    setError(null);
    setStarting(true);
    mine.current = true;
    try {
      const id = await api.startRecording(draft.title.trim() || linkedEvent(draft)?.title || null);
      if (typeof id === "string" && id) onBecameMeeting(id, html.current);
    } catch (err) {
      mine.current = false;
      setError(errorText(err));
    } finally {
      setStarting(false);
    }
  };
  return (
    <section aria-label="New note" data-view="notes" className="flex h-full flex-col gap-2 px-4 py-3" onKeyDown={(e) => e.key === "Escape" && onBack()}>
      <div className="flex items-center gap-2">
        <Button size="sm" variant="ghost" icon={<ArrowLeft size={13} aria-hidden />} onClick={onBack}>
          All meetings (Esc)
        </Button>
        <span className="flex-1" />
        <Button size="sm" variant="primary" busy={starting || recState === "starting"} onClick={() => void start()} icon={<Play size={13} aria-hidden />}>
          {starting ? "Starting…" : "Start now"}
        </Button>
      </div>
      {error && <p role="alert" className="text-[12.5px] text-destructive">{error}</p>}
      <input
        aria-label="Title"
        placeholder={linkedEvent(draft)?.title || "New note"}
        value={draft.title}
        autoFocus
        onChange={(e) => onChange({ title: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === "ArrowDown") {
            e.preventDefault();
            handle.current?.focus();
          } else if (e.key === "Backspace" && !draft.title) onBack();
        }}
        className="bg-transparent text-[18px] font-semibold outline-none"
      />
      <Suspense fallback={<Skeleton rows={2} />}>
        <Editor
          value={draft.html}
          handle={handle}
          placeholder="Write notes, or press / for blocks"
          onChange={(v) => {
            html.current = v;
            onChange({ html: v });
          }}
          className="min-h-0 flex-1 overflow-y-auto text-[14px]"
        />
      </Suspense>
    </section>
  );
}

function statusLine(s: SaveStatus, uploads: { uploading: number; failed: number }): string {
  if (uploads.uploading) return "Uploading";
  if (uploads.failed) return uploads.failed === 1 ? "An image isn’t saved yet" : `${uploads.failed} images aren’t saved yet`;
  if (s.kind === "saving") return "Saving";
  if (s.kind === "saved") return "Saved";
  if (s.kind === "failed") return `Couldn’t save · ${s.error}`;
  return "";
}

function MeetingPage({ id, snapshot, startedHere, finishedAt, onBack, onOpen }: { id: string; snapshot: RuntimeStatus | null; startedHere: boolean; finishedAt: number | null; onBack: () => void; onOpen: (id: string) => void }) {
  const rec = snapshot?.recording;
  const live = !!rec && LIVE.has(rec.state) && rec.session_id === id;
  const [details, setDetails] = useState<MeetingDetails | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [seenFinish, setSeenFinish] = useState<number | null>(finishedAt);
  const now = useNow(1000);
  const lastLoad = useRef(0);
  const load = useCallback(
    (fresh = false) => {
      lastLoad.current = Date.now();
      meetingDetails(id, fresh).then(
        (d) => {
          setDetails(d);
          setLoadError(null);
        },
        (err) => setLoadError(errorText(err)),
      );
    },
    [id],
  );
  useEffect(() => load(), [load]);
  const phase = meetingPhase(details, live, seenFinish, now);
  const every = pollInterval(phase, !!loadError && !details);
  useEffect(() => {
    if (!every) return;
    const t = setInterval(() => load(true), every);
    return () => clearInterval(t);
  }, [every, load]);
  useEffect(() => {
    const onFocus = () => Date.now() - lastLoad.current > 2000 && load(true);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load]);
  useEvent<{ session_id?: string }>("recording:finished", (p) => {
    if (p?.session_id === id) {
      setSeenFinish(Date.now());
      load(true);
    }
  });
  useEvent<{ session_id?: string }>("notes:ready", (p) => p?.session_id === id && load(true));

  // the user's own notes
  const [notes, setNotes] = useState<string>("");
  const [status, setStatus] = useState<SaveStatus>({ kind: "idle" });
  const [uploads, setUploads] = useState({ uploading: 0, failed: 0 });
  const handle = useRef<EditorHandle | null>(null);
  const saver = useMemo(() => new NotesSaver(id, { onText: setNotes, onStatus: setStatus }), [id]);
  useEffect(() => {
    void saver.load();
    const hide = () => document.hidden && saver.flush();
    const unload = () => saver.flush();
    document.addEventListener("visibilitychange", hide);
    window.addEventListener("pagehide", unload);
    return () => {
      document.removeEventListener("visibilitychange", hide);
      window.removeEventListener("pagehide", unload);
      saver.close();
    };
  }, [saver]);
  const recState = live ? rec!.state : null;
  useEffect(() => {
    if (recState === "finishing") saver.flush();
  }, [recState, saver]);
  // Backspace outside a text field goes back too; focus may rest on the page itself, outside the section.
  const page = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Backspace" || e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      if (isEditableTarget(e.target as Element | null) || !page.current?.isConnected || page.current.offsetParent === null) return;
      e.preventDefault();
      onBack();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onBack]);

  const title = meetingTitle((details?.title as string | undefined) ?? (live ? rec?.title : null) ?? null, (details?.platform as string | undefined) ?? null, parseTime(details?.started_at)) || "New note";
  const summary = typeof details?.summary === "string" ? details.summary : "";
  const items = actionItems(details);
  const initialTab = live || startedHere ? "notes" : summary || phase === "writing" || seenFinish ? "summary" : !htmlIsEmpty(notes) ? "notes" : "summary";
  const [tab, setTab] = useState<string | null>(null);
  const current = tab ?? initialTab;
  const tabs = live ? [["notes", "My notes"], ["transcript", "Live transcript"]] : [["summary", "Summary"], ["notes", "My notes"], ["transcript", "Transcript"]];
  const [copied, setCopied] = useState<string | null>(null);
  const [webError, setWebError] = useState<string | null>(null);
  const people = Array.isArray(details?.participants) ? (details!.participants as unknown[]).map((p) => (typeof p === "string" ? p : String((p as Record<string, unknown>)?.name ?? (p as Record<string, unknown>)?.email ?? ""))).filter(Boolean) : [];
  const started = parseTime(details?.started_at ?? (live ? rec?.started_at_ms : null));
  const ended = live ? 0 : parseTime(details?.ended_at);

  const copy = async () => {
    const text = copyNotesText({ title, when: started ? new Date(started).toLocaleString(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }) : "", people: peopleLine(people), summary, items: items.map((i) => i.text), notes: handle.current?.markdown() ?? "" });
    try {
      await api.copyText(text);
      setCopied("Copied");
    } catch (err) {
      report("copy_text")(err);
      try {
        await navigator.clipboard.writeText(text);
        setCopied("Copied");
      } catch {
        setCopied("Couldn’t copy");
      }
    }
    setTimeout(() => setCopied(null), 1800);
  };

  return (
    <section
      ref={page}
      aria-label={title}
      data-view="notes"
      className="flex h-full flex-col"
      onKeyDown={(e) => {
        if (e.key === "Escape") onBack();
        if ((e.ctrlKey || e.metaKey) && e.shiftKey && (e.key === "C" || e.key === "c")) {
          e.preventDefault();
          void copy();
        }
      }}
    >
      <div className="flex items-center gap-1 px-3 pt-2">
        <Button size="sm" variant="ghost" icon={<ArrowLeft size={13} aria-hidden />} onClick={onBack}>
          All meetings (Esc)
        </Button>
        <RecentMeetings current={id} snapshot={snapshot} onOpen={onOpen} />
        <span className="flex-1" />
        <Button size="sm" variant="ghost" icon={<Copy size={13} aria-hidden />} onClick={() => void copy()}>
          {copied ?? "Copy notes"}
        </Button>
        <Button size="sm" variant="ghost" onClick={() => api.openOnWeb(id).then(() => setWebError(null), (err) => setWebError(`Couldn’t open the web app. ${errorText(err)}`))}>
          Open on the web
        </Button>
      </div>
      {webError && <p className="px-4 text-[12.5px] text-destructive">{webError}</p>}
      <div className="px-4 pt-1">
        <h2 className="text-[17px] font-semibold">{title}</h2>
        <p className="text-[12.5px] text-muted-foreground">{[started ? new Date(started).toLocaleString(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }) : "", started && ended > started ? formatDuration(ended - started) : "", peopleLine(people)].filter(Boolean).join(" · ")}</p>
        <Share title={title} phase={phase} details={details} items={items} summary={summary} started={started} />
        <RecordingControl id={id} live={live} snapshot={snapshot} loaded={!!details} writing={phase === "writing"} now={now} onOpen={onOpen} />
      </div>
      <div role="tablist" aria-label="Meeting" className="flex gap-1 border-b border-border px-3 pt-2">
        {tabs.map(([k, label]) => (
          <button key={k} type="button" role="tab" aria-selected={current === k} onClick={() => setTab(k)} className={`px-2 pb-1.5 text-[13px] ${current === k ? "border-b-2 border-primary font-medium" : "text-muted-foreground"}`}>
            {label}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-3 text-[13.5px]">
        {current === "summary" && <SummaryTab phase={phase} summary={summary} items={items} details={details} loadError={loadError} id={id} title={title} onRetry={() => load(true)} onTranscript={() => setTab("transcript")} />}
        {current === "notes" && (
          <div>
            <Suspense fallback={<Skeleton rows={3} />}>
              <Editor value={notes} handle={handle} placeholder="Write notes, or press / for blocks" label="My notes" onChange={(v) => saver.change(v)} onBlur={() => saver.flush()} onUploads={setUploads} />
            </Suspense>
            <p className="mt-2 text-[12px] text-muted-foreground" data-save-status={status.kind}>
              {statusLine(status, uploads)}
              {(status.kind === "failed" || uploads.failed > 0) && (
                <button type="button" className="ml-1 underline" onClick={() => (uploads.failed ? handle.current?.retryUploads() : saver.retry())}>
                  Retry
                </button>
              )}
            </p>
          </div>
        )}
        {current === "transcript" && <TranscriptTab live={live} snapshot={snapshot} details={details} phase={phase} />}
      </div>
      <div className="px-3 pb-3">
        <AskComposer context={{ kind: "meeting", id, title }} />
      </div>
    </section>
  );
}

const RECENT = 8;

// The header's jump list: the live meeting and the latest ones, so the user can move between meetings
// without going back to the list.
function RecentMeetings({ current, snapshot, onOpen }: { current: string; snapshot: RuntimeStatus | null; onOpen: (id: string) => void }) {
  const go = useGo();
  const [open, setOpen] = useState(false);
  const list = useCached<MeetingRow[]>(open ? "meetings.list" : null, () => api.meetingsList(), { refreshMs: 60_000 });
  const now = useNow(60_000);
  const rows = useMemo(() => mergeLive(Array.isArray(list.data) ? list.data : [], snapshot?.recording ?? null), [list.data, snapshot?.recording]);
  const live = rows.filter((r) => r.live);
  const recent = rows.filter((r) => !r.live).slice(0, RECENT);
  const pick = (id: string) => {
    setOpen(false);
    if (id !== current) onOpen(id);
  };
  return (
    <div
      className="relative"
      onKeyDown={(e) => {
        // Escape closes the pop-up here rather than leaving the meeting.
        if (open && e.key === "Escape") {
          e.stopPropagation();
          setOpen(false);
        }
      }}
    >
      <Button size="sm" variant="ghost" aria-expanded={open} aria-haspopup="dialog" onClick={() => setOpen((o) => !o)}>
        Recent meetings
      </Button>
      {open && (
        <div role="dialog" aria-label="Recent meetings" className="absolute top-8 left-0 z-20 w-72 rounded-md border border-border bg-card p-1 shadow-lg">
          {list.error && !list.data ? (
            <p role="alert" className="px-2 py-1.5 text-[12.5px] text-destructive">{list.error}</p>
          ) : list.loading && !list.data ? (
            <Skeleton rows={3} className="p-2" />
          ) : !rows.length ? (
            <p className="px-2 py-1.5 text-[12.5px] text-muted-foreground">No meetings recorded yet.</p>
          ) : (
            <>
              {live.length > 0 && <Group label="Recording now" rows={live.map((r) => ({ key: r.id, name: rowName(r), when: "Live", open: () => pick(r.id) }))} />}
              {recent.length > 0 && <Group label="Recent meetings" rows={recent.map((r) => ({ key: r.id, name: rowName(r), when: whenLabel(parseTime(r.started_at), now), open: () => pick(r.id) }))} />}
            </>
          )}
          <div className="border-t border-border pt-1">
            <Button size="sm" variant="ghost" onClick={() => (setOpen(false), searchNotes(go))}>
              Search all notes
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}

function RecordingControl({ id, live, snapshot, loaded, writing, now, onOpen }: { id: string; live: boolean; snapshot: RuntimeStatus | null; loaded: boolean; writing: boolean; now: number; onOpen: (id: string) => void }) {
  const [error, setError] = useState<string | null>(null);
  const rec = snapshot?.recording;
  const run = (cmd: api.RecordingCommand) => api.recording(cmd).catch((err) => setError(errorText(err)));
  const elapsed = rec ? (rec.elapsed_ms ?? 0) + (rec.running_since_ms ? Math.max(0, now - rec.running_since_ms) : 0) : 0;
  let body;
  if (live && rec) {
    const paused = rec.state === "paused";
    body =
      rec.state === "finishing" ? (
        <span>Finishing…</span>
      ) : (
        <>
          <span className="font-medium" data-recording={rec.state}>
            {paused ? "Paused" : "Recording"} {elapsedLabel(elapsed)}
          </span>
          <Button size="sm" icon={paused ? <Play size={12} aria-hidden /> : <Pause size={12} aria-hidden />} onClick={() => void run(paused ? "resume_recording" : "pause_recording")}>
            {paused ? "Resume recording" : "Pause recording"}
          </Button>
          <Button size="sm" icon={<Square size={12} aria-hidden />} onClick={() => void run("stop_recording")}>
            Stop recording
          </Button>
        </>
      );
  } else if (loaded && !writing && (!rec || rec.state === "idle")) {
    body = (
      <Button
        size="sm"
        icon={<Play size={12} aria-hidden />}
        onClick={() =>
          api.resumeMeeting(id).then(
            (r) => r?.session_id && r.session_id !== id && onOpen(r.session_id),
            (err) => setError(errorText(err)),
          )
        }
      >
        Resume recording
      </Button>
    );
  } else body = null;
  if (!body && !error) return null;
  return (
    <div className="mt-1 flex items-center gap-2 text-[12.5px]">
      {body}
      {error && <span role="alert" className="text-destructive">{error}</span>}
    </div>
  );
}

function taskBody(item: ActionItem, title: string, details: MeetingDetails | null) {
  const lines = [title ? `From “${title}”.` : "From a meeting."];
  const meta = [item.owners.length ? `Owner: ${item.owners.join(", ")}` : "", item.due ? `Due: ${item.due}` : ""].filter(Boolean).join(" · ");
  if (meta) lines.push(meta);
  const related = insightLists(details).flatMap((g) => g.items.map((t) => `- ${g.label === "Decisions" ? "Decision" : g.label === "Risks and blockers" ? "Risk" : g.label === "Key insights" ? "Insight" : "Open question"}: ${t}`));
  const body: Record<string, unknown> = {
    title: item.text,
    description: related.length ? `${lines.join("\n")}\n\n${related.join("\n")}` : lines.join("\n"),
    status: "open",
    priority: item.priority,
    type: "task",
    scope: "personal",
    source: "meeting",
    source_action: item.text,
  };
  if (/^\d{4}-\d{2}-\d{2}/u.test(item.due)) body.due_date = item.due.slice(0, 10);
  return body;
}

function ActionItems({ id, items, title, details }: { id: string; items: ActionItem[]; title: string; details: MeetingDetails | null }) {
  const go = useGo();
  const [discarded, setDiscarded] = useState<string[]>([]);
  const [added, setAdded] = useState<Record<string, string | true>>({});
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void api.discardedItems(id).then((v) => setDiscarded(Array.isArray(v) ? v : []));
    void api.addedItems(id).then((v) => setAdded(v && typeof v === "object" ? v : {}));
  }, [id]);
  const shown = items.filter((i) => !discarded.includes(normaliseItem(i.text)));
  if (!shown.length) return null;
  const add = async (item: ActionItem) => {
    setError(null);
    try {
      const r = await api.createTask(taskBody(item, title, details));
      const taskId: string | true = String(r?.id ?? (r?.task as Record<string, unknown> | undefined)?.id ?? "") || true;
      const next: Record<string, string | true> = { ...added, [normaliseItem(item.text)]: taskId };
      setAdded(next);
      void api.storeAddedItems(id, next);
      if (typeof taskId === "string") void api.enrichTask(taskId).catch(report("task enrich"));
    } catch (err) {
      setError(`Couldn’t add the task. ${errorText(err)}`);
    }
  };
  const discard = (item: ActionItem) => {
    const next = [...discarded, normaliseItem(item.text)];
    setTimeout(() => setDiscarded(next), 220);
    void api.storeDiscardedItems(id, next);
  };
  return (
    <div className="mt-3">
      <p className="font-semibold">Action items</p>
      <ul className="mt-1 flex flex-col gap-1">
        {shown.map((i) => {
          const done = added[normaliseItem(i.text)];
          return (
            <li key={i.text} className="flex items-start gap-2" data-item>
              <span className="flex-1">
                {i.text}
                {(i.owners.length > 0 || i.due) && <span className="block text-[12px] text-muted-foreground">{[i.owners.join(", "), i.due ? `Due ${i.due}` : ""].filter(Boolean).join(" · ")}</span>}
              </span>
              {done ? (
                <>
                  <span className="text-[12px] text-muted-foreground">Added</span>
                  {typeof done === "string" && (
                    <Button size="sm" variant="ghost" onClick={() => go("tasks", { id: done })}>
                      Open
                    </Button>
                  )}
                </>
              ) : (
                <>
                  <Button size="sm" onClick={() => void add(i)}>
                    Add
                  </Button>
                  <Button size="sm" variant="ghost" onClick={() => discard(i)}>
                    Discard
                  </Button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {error && <p role="alert" className="text-destructive">{error}</p>}
    </div>
  );
}

function SummaryTab({ phase, summary, items, details, loadError, id, title, onRetry, onTranscript }: { phase: string; summary: string; items: ActionItem[]; details: MeetingDetails | null; loadError: string | null; id: string; title: string; onRetry: () => void; onTranscript: () => void }) {
  const [linkError, setLinkError] = useState<string | null>(null);
  const openLink = (url: string) => void api.openLink(url).then(() => setLinkError(null), (err) => setLinkError(errorText(err)));
  if (loadError && !details)
    return (
      <div className="flex flex-col items-start gap-2">
        <p className="font-semibold">Couldn’t open this meeting</p>
        <Button size="sm" onClick={onRetry}>
          Try again
        </Button>
      </div>
    );
  switch (phase) {
    case "ready":
      return (
        <div>
          <Markdown text={summary} onLink={openLink} />
          {linkError && <p className="text-[12.5px] text-destructive">{linkError}</p>}
          <ActionItems id={id} items={items} title={title} details={details} />
          {insightLists(details).map((g) => (
            <div key={g.label} className="mt-3">
              <p className="font-semibold">{g.label}</p>
              <ul className="list-disc pl-5">
                {g.items.map((t) => (
                  <li key={t}>{t}</li>
                ))}
              </ul>
            </div>
          ))}
          <Slides id={id} transcript={typeof details?.transcript === "string" ? details.transcript : ""} />
        </div>
      );
    case "recording":
      return (
        <div className="flex flex-col items-start gap-2">
          <p>Vory writes its notes when the meeting ends</p>
          <Button size="sm" onClick={onTranscript}>
            Follow the transcript
          </Button>
        </div>
      );
    case "writing":
      return (
        <div>
          <p>{loadError ? "You’re offline. The notes load when the connection is back." : "Writing the summary. We’ll let you know when it’s ready."}</p>
          <ActionItems id={id} items={items} title={title} details={details} />
        </div>
      );
    case "stalled":
      return (
        <div className="flex flex-col items-start gap-2">
          <p>Vory’s notes aren’t ready yet</p>
          <Button size="sm" onClick={onRetry}>
            Try again
          </Button>
        </div>
      );
    case "loading":
      return <Skeleton rows={3} />;
    default:
      return (
        <div className="flex flex-col items-start gap-2">
          <p className="font-semibold">No notes from Vory for this meeting</p>
          {typeof details?.transcript === "string" && details.transcript.trim() ? (
            <Button size="sm" onClick={onTranscript}>
              Read the transcript
            </Button>
          ) : (
            <p className="text-muted-foreground">Nothing was transcribed.</p>
          )}
        </div>
      );
  }
}

function TranscriptTab({ live, snapshot, details, phase }: { live: boolean; snapshot: RuntimeStatus | null; details: MeetingDetails | null; phase: string }) {
  if (live) {
    const recent = (snapshot?.recording?.recent ?? []) as unknown[];
    return (
      <div>
        <p className="text-[12px] text-muted-foreground">The latest lines. The full transcript is here when the meeting ends.</p>
        {recent.length ? recent.map((l, i) => <p key={i}>{typeof l === "string" ? l : `${String((l as Record<string, unknown>)?.who ?? "")}: ${String((l as Record<string, unknown>)?.text ?? "")}`}</p>) : <p className="text-muted-foreground">Lines appear here as people speak.</p>}
      </div>
    );
  }
  const text = typeof details?.transcript === "string" ? details.transcript : "";
  if (!text.trim()) return <p className="text-muted-foreground">{phase === "writing" || phase === "recording" ? "The transcript is still being prepared." : "This meeting has no transcript."}</p>;
  const me = snapshot?.auth?.user?.name ?? null;
  const turns = parseTranscript(text, { name: me });
  if (!turns) return <div className="whitespace-pre-wrap">{text}</div>;
  return (
    <div className="flex flex-col gap-2">
      {turns.map((t, i) => (
        <div key={i}>
          <p className="text-[12px] font-semibold">
            {t.speaker}
            {t.time ? <span className="ml-1 font-normal text-muted-foreground">{t.time}</span> : null}
          </p>
          <p className="whitespace-pre-wrap">{t.text}</p>
        </div>
      ))}
    </div>
  );
}

interface Slide {
  src: string;
  offset_ms: number;
  at_ms?: number;
  text?: string;
}

// Recognised slide text that is mostly stray characters is no caption; what was said near the slide's
// moment stands in for it.
function noisy(text: string): boolean {
  const t = text.trim();
  if (t.length < 8) return true;
  const letters = (t.match(/\p{L}/gu) ?? []).length;
  return letters / t.length < 0.6;
}

function nearLine(transcript: string, offsetMs: number): string {
  const want = Math.floor(offsetMs / 1000);
  let best = "";
  let bestGap = Infinity;
  for (const l of transcript.split(/\r?\n/u)) {
    const m = /(\d{1,2}):(\d{2})(?::(\d{2}))?/u.exec(l);
    if (!m) continue;
    const secs = m[3] !== undefined ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : Number(m[1]) * 60 + Number(m[2]);
    const gap = Math.abs(secs - want);
    if (gap < bestGap) {
      bestGap = gap;
      best = l.replace(/^[\s[(]*\d{1,2}:\d{2}(?::\d{2})?[\])]*\s*/u, "").trim();
    }
  }
  return bestGap <= 60 ? best : "";
}

function Slides({ id, transcript }: { id: string; transcript: string }) {
  const [slides, setSlides] = useState<Slide[]>([]);
  const [large, setLarge] = useState<Slide | null>(null);
  const load = useCallback(() => {
    api.meetingSlides<Slide>(id).then(
      (r) => setSlides((Array.isArray(r?.slides) ? r.slides : []).filter((x) => typeof x?.src === "string" && x.src.startsWith("data:image/")).slice(0, 10)),
      reportThen("meeting_slides", () => setSlides([])),
    );
  }, [id]);
  useEffect(load, [load]);
  useEvent<{ session_id?: string }>("slides:changed", (p) => p?.session_id === id && load());
  if (!slides.length) return null;
  return (
    <div className="mt-3">
      <p className="font-semibold">Slides</p>
      <ul className="mt-1 grid grid-cols-2 gap-2">
        {slides.map((sl, i) => {
          const time = elapsedLabel(sl.offset_ms);
          const caption = sl.text && !noisy(sl.text) ? sl.text : nearLine(transcript, sl.offset_ms);
          return (
            <li key={i}>
              <button type="button" aria-label={`Slide at ${time}, larger`} onClick={() => setLarge(sl)} className="block w-full text-left">
                <img src={sl.src} alt="" className="w-full rounded-sm border border-border" />
                <span className="block text-[11.5px] text-muted-foreground">{time}</span>
                {caption && <span className="block truncate text-[12px]">{caption}</span>}
              </button>
            </li>
          );
        })}
      </ul>
      {large && (
        <div role="dialog" aria-label={`Slide at ${elapsedLabel(large.offset_ms)}`} tabIndex={-1} className="fixed inset-0 z-40 flex items-center justify-center bg-black/70 p-6" onClick={() => setLarge(null)} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), setLarge(null))} ref={(el) => el?.focus()}>
          <img src={large.src} alt="" className="max-h-full max-w-full rounded-md" />
        </div>
      )}
    </div>
  );
}

interface Person {
  name: string;
  email: string;
}

function participantsOf(d: MeetingDetails | null): Person[] {
  const list = Array.isArray(d?.participants) ? (d!.participants as unknown[]) : [];
  return list
    .map((p) => (typeof p === "string" ? (p.includes("@") ? { name: p, email: p } : { name: p, email: "" }) : { name: String((p as Record<string, unknown>)?.name ?? (p as Record<string, unknown>)?.email ?? ""), email: String((p as Record<string, unknown>)?.email ?? "") }))
    .filter((p) => p.name || p.email);
}

function Share({ title, phase, details, items, summary, started }: { title: string; phase: string; details: MeetingDetails | null; items: ActionItem[]; summary: string; started: number }) {
  const [added, setAdded] = useState<Person[]>([]);
  const [field, setField] = useState("");
  const [fieldError, setFieldError] = useState<string | null>(null);
  const [ask, setAsk] = useState(false);
  const [state, setState] = useState<string | null>(null);
  const people = [...participantsOf(details), ...added];
  const to = [...new Set(people.map((p) => p.email.toLowerCase()).filter((e) => e.includes("@")))];
  const ready = phase === "ready";
  const add = () => {
    const t = field.trim();
    if (!t) return;
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/u.test(t)) return setFieldError(`${t} isn't an email address.`);
    setAdded([...added, { name: t, email: t }]);
    setField("");
    setFieldError(null);
  };
  const send = async () => {
    setState("Sending…");
    const when = started ? new Date(started) : new Date();
    const insights = insightLists(details);
    const pick = (label: string) => insights.find((g) => g.label === label)?.items ?? [];
    const input = {
      title,
      date: when.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short", year: "numeric" }),
      time: when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }),
      participants: people.map((p) => p.name || p.email),
      summary,
      items: items.map((i) => ({ text: i.text, owner: i.owners.join(", "), due: i.due, priority: i.priority })),
      decisions: pick("Decisions").map((t) => ({ text: t, by: "" })),
      risks: pick("Risks and blockers"),
      questions: pick("Open questions"),
    };
    try {
      const r = await api.shareByEmail({ to, subject: shareSubject(title), content: shareText(input), html_content: shareHtml(input, null) });
      if (r && r.success === false) throw new Error(String(r.detail ?? r.message ?? "") || "Couldn’t send the notes");
      setState(sentTo(people.filter((p) => p.email).map((p) => p.name || p.email)));
      setTimeout(() => {
        setAsk(false);
        setState(null);
      }, 2200);
    } catch (err) {
      setState(errorText(err) || "Couldn’t send the notes");
    }
  };
  return (
    <div className="mt-1 flex flex-col gap-1 text-[12.5px]">
      <div className="flex flex-wrap items-center gap-1">
        {people.slice(0, 4).map((p) => (
          <span key={p.email || p.name} className="inline-flex items-center gap-1 rounded-full bg-secondary px-2 py-0.5">
            {p.name || p.email}
            {added.includes(p) && (
              <button type="button" aria-label={`Remove ${p.name || p.email}`} onClick={() => setAdded(added.filter((x) => x !== p))}>
                ×
              </button>
            )}
          </span>
        ))}
        {people.length > 4 && <span>+{people.length - 4}</span>}
        <input aria-label="Add people…" placeholder="Add people…" value={field} onChange={(e) => setField(e.target.value)} onKeyDown={(e) => e.key === "Enter" && add()} className="h-7 w-40 rounded-sm border border-border bg-background px-2" />
        <Button size="sm" disabled={!ready || !to.length} title={!ready ? "Share notes by email once Vory has written them" : !to.length ? "Add people to share the notes by email" : "Share notes by email"} onClick={() => setAsk(true)}>
          Share notes by email
        </Button>
      </div>
      {fieldError && <p role="alert" className="text-destructive">{fieldError}</p>}
      {ask && (
        <div role="alertdialog" aria-label="Share notes" className="flex items-center gap-2">
          <span>{state ?? (to.length === 1 ? `Send to ${people.find((p) => p.email)?.name || to[0]}?` : `Send to ${to.length} people?`)}</span>
          {!state && (
            <>
              <Button size="sm" onClick={() => setAsk(false)}>
                Cancel
              </Button>
              <Button size="sm" variant="primary" onClick={() => void send()}>
                Send
              </Button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
