import { Copy, Pin, PinOff, Trash2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button, IconButton } from "../../kit/Button";
import { Mark } from "../../kit/Mark";
import { useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useEvent } from "../../lib/ipc";
import { whenLabel } from "../../lib/naming";
import { prefsOf, type Prefs } from "../../lib/prefs";
import { handToAsk } from "../ask/handover";
import * as api from "./client";
import { Empty, NoticeLine, signedIn as isSignedIn, useNotice, type ViewProps } from "../viewKit";
import {
  TYPE_FILTERS,
  baseName,
  cleanMeetingTitle,
  clipMeta,
  groupByDate,
  isBrowser,
  isWeatherQuery,
  linkPlace,
  mergeFileHits,
  noResultHints,
  noResultSentence,
  parseClips,
  parseOrigins,
  originLine,
  prepareDraft,
  answerDraftFor,
  parseHits,
  parseUpcoming,
  PANE_FILES,
  quickAnswer,
  videoType,
  type ClipOcr,
  type ClipOrigin,
  type ClipRow,
  type Hit,
  type QuickAnswer,
  type UpcomingEvent,
} from "./rules";
import { FILTERS, KIND_LABEL, assembleSections, mailResults, parseDictations, taskResults, type Dictation, type Filter, type Kind, type Result } from "./results";
import { report, reportAs, reportThen } from "../../lib/report";
import { Lru } from "../../lib/lru";

export function SearchView({ target, focusKey, snapshot, go }: ViewProps) {
  const [q, setQ] = useState("");
  const initialKind = target?.kind;
  const [filter, setFilter] = useState<Filter>(() => (initialKind === "clip" || initialKind === "dictation" || initialKind === "file" ? initialKind : "all"));
  const [typeFilter, setTypeFilter] = useState("all");
  const [clips, setClips] = useState<ClipRow[]>([]);
  const [dictations, setDictations] = useState<Dictation[]>([]);
  const [ocr, setOcr] = useState<Record<string, ClipOcr>>({});
  const [origins, setOrigins] = useState<Record<string, ClipOrigin>>({});
  const [prefs, setPrefs] = useState<Prefs | null>(null);
  const [activity, setActivity] = useState<{ available: boolean; days: number }>({ available: false, days: 0 });
  const [loadError, setLoadError] = useState<string | null>(null);
  const [hits, setHits] = useState<Hit[]>([]);
  const [activityHits, setActivityHits] = useState<Record<string, unknown>[]>([]);
  const [quick, setQuick] = useState<QuickAnswer | null>(null);
  const [remote, setRemote] = useState<{ mail: Result[]; tasks: Result[] }>({ mail: [], tasks: [] });
  const [searchedFor, setSearchedFor] = useState("");
  const [selected, setSelected] = useState(0);
  const [hidden, setHidden] = useState<Set<number>>(new Set());
  const [confirmClear, setConfirmClear] = useState(false);
  const [copied, setCopied] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [lineError, setLineError] = useState<string | null>(null);
  // The history lists draw a window that grows as the list is scrolled or walked with the keyboard.
  const [limit, setLimit] = useState(HISTORY_STEP);
  const field = useRef<HTMLInputElement>(null);
  const seq = useRef(0);
  const signedIn = isSignedIn(snapshot);
  const { notice, show, clear } = useNotice(5000);
  const pendingDelete = useRef<number | null>(null);

  const upcoming = useCached<UpcomingEvent[]>(signedIn ? "cal.upcoming" : null, () => api.upcomingEvents().then(parseUpcoming));
  const meetings = useCached<{ id: string; title: string; at: number }[]>(signedIn ? "meetings.list" : null, () =>
    api.meetingsList().then((v) => {
      const list = Array.isArray(v) ? v : Array.isArray((v as { meetings?: unknown })?.meetings) ? (v as { meetings: unknown[] }).meetings : [];
      return list.flatMap((m) => {
        const r = m as Record<string, unknown>;
        const id = r?.id;
        if (typeof id !== "string" && typeof id !== "number") return [];
        const at = typeof r.started_at === "string" ? Date.parse(r.started_at) : typeof r.start_ms === "number" ? r.start_ms : 0;
        return [{ id: String(id), title: cleanMeetingTitle(typeof r.title === "string" ? r.title : ""), at: at || 0 }];
      });
    }),
  );

  const loadClips = useCallback(() => {
    api.clips().then(
      (v) => {
        const rows = parseClips(v);
        setClips(rows);
        setLoadError(null);
        const browser = rows.filter((c) => isBrowser(c.app)).map((c) => c.id);
        if (browser.length) api.clipOrigins(browser).then((v) => setOrigins(parseOrigins(v)), report("clip_origins"));
      },
      (err) => setLoadError(errorText(err)),
    );
  }, []);

  const loadOcr = useCallback(() => {
    api.clipOcrAll().then((v) => setOcr(v && typeof v === "object" ? (v as Record<string, ClipOcr>) : {}), report("clip_ocr_all"));
  }, []);
  // New text read from image clips.
  useEvent("clips:ocr", loadOcr);

  const load = useCallback(() => {
    loadClips();
    api.dictations().then((v) => setDictations(parseDictations(v)), reportThen("dictations", () => setDictations([])));
    loadOcr();
    api.prefsGet().then((v) => setPrefs(prefsOf(v)), report("prefs_get"));
    api.activityStatus().then((v) => setActivity({ available: v?.available === true, days: typeof v?.days === "number" ? v.days : 0 }), report("search_activity_status"));
  }, [loadClips, loadOcr]);

  useEffect(() => {
    load();
    field.current?.focus();
  }, [focusKey, load]);

  // A deleted clip goes for good when its notice ends, another clip is deleted, the view closes or the
  // page is hidden (a quit during the notice must not keep a clip the user was told is gone).
  const commitDelete = useCallback(() => {
    const id = pendingDelete.current;
    if (id === null) return;
    pendingDelete.current = null;
    api.clipDelete(id).then(
      () => setClips((cs) => cs.filter((c) => c.id !== id)),
      (err) => {
        setHidden((h) => new Set([...h].filter((x) => x !== id)));
        setLineError(errorText(err));
      },
    );
  }, []);
  useEffect(() => {
    const onHide = () => document.visibilityState === "hidden" && commitDelete();
    document.addEventListener("visibilitychange", onHide);
    window.addEventListener("pagehide", commitDelete);
    return () => {
      document.removeEventListener("visibilitychange", onHide);
      window.removeEventListener("pagehide", commitDelete);
      commitDelete();
    };
  }, [commitDelete]);

  const deleteClip = useCallback(
    (id: number) => {
      commitDelete();
      pendingDelete.current = id;
      setHidden((h) => new Set(h).add(id));
      show(
        {
          text: "Clip deleted",
          action: {
            label: "Undo",
            run: () => {
              if (pendingDelete.current === id) pendingDelete.current = null;
              setHidden((h) => new Set([...h].filter((x) => x !== id)));
              clear();
            },
          },
        },
        commitDelete,
      );
    },
    [commitDelete, show, clear],
  );

  // Typing: every change restarts the timers, and only the newest query's answers are kept.
  useEffect(() => {
    const mine = ++seq.current;
    const query = q.trim();
    setSelected(0);
    if (!query) {
      setHits([]);
      setActivityHits([]);
      setQuick(null);
      setRemote({ mail: [], tasks: [] });
      setSearchedFor("");
      return;
    }
    const live = () => mine === seq.current;
    const timers: ReturnType<typeof setTimeout>[] = [];
    timers.push(
      setTimeout(() => {
        Promise.all([api.searchLocal(query).then(parseHits, reportAs("search", [])), api.searchFiles(query).then(parseHits, reportAs("search_files", []))]).then(([local, files]) => {
          if (!live()) return;
          setHits(mergeFileHits(local, files));
          setSearchedFor(query);
        });
        api.searchActivity(query).then(
          (v) => live() && setActivityHits(Array.isArray(v) ? (v as Record<string, unknown>[]) : []),
          reportThen("search_activity", () => live() && setActivityHits([])),
        );
      }, 80),
    );
    if (filter === "all") {
      timers.push(setTimeout(() => api.calc(query).then((v) => live() && setQuick(quickAnswer(v)), reportThen("calc", () => live() && setQuick(null))), isWeatherQuery(query) ? 400 : 80));
    }
    if (signedIn && query.length >= 2) {
      timers.push(
        setTimeout(() => {
          const mail = api.mailSearch(query).then(
            (v) => (v?.connected === false ? [] : ((v?.results ?? v?.threads ?? []) as Record<string, unknown>[])),
            reportAs("mail search", []),
          );
          const tasks = api.taskSearch(query).then((v) => (v?.tasks ?? []) as Record<string, unknown>[], reportAs("task search", []));
          Promise.all([mail, tasks]).then(([m, t]) => {
            if (!live()) return;
            setRemote({ mail: mailResults(m), tasks: taskResults(t) });
          });
        }, 300),
      );
    } else setRemote({ mail: [], tasks: [] });
    return () => timers.forEach(clearTimeout);
  }, [q, filter, signedIn]);

  const history = prefs?.clipboard_history !== false;
  const visibleClips = useMemo(() => clips.filter((c) => !hidden.has(c.id)), [clips, hidden]);

  const byClip = useMemo(() => new Map(visibleClips.map((c) => [String(c.id), c])), [visibleClips]);
  // Results are worked out for the query their hits answer, so a keystroke re-renders the box, not the
  // lists; the new query's results come with its hits. A first query has no hits yet and goes at once.
  const typed = q.trim();
  const sectionQuery = !typed ? "" : searchedFor || typed;
  const sections = useMemo(
    () => assembleSections({ query: sectionQuery, filter, typeFilter, limit, visibleClips, byClip, hidden, ocr, origins, dictations, hits, activityHits, remote, meetings: meetings.data, upcoming: upcoming.data, quick, now: Date.now() }),
    [sectionQuery, filter, typeFilter, visibleClips, byClip, dictations, ocr, origins, hits, activityHits, remote, meetings.data, upcoming.data, quick, hidden, limit],
  );

  const flat = useMemo(() => sections.flatMap((s) => s.items), [sections]);
  const current = flat[Math.min(selected, flat.length - 1)] ?? null;

  const fail = (prefix: string) => (err: unknown) => setLineError(`${prefix}${errorText(err)}`);
  const copyQuick = (r: Result) =>
    api.copyText(r.quick!.copy).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    }, fail(""));
  const pasteQuick = (r: Result) =>
    // eslint-disable-next-line no-restricted-syntax -- a paste that fails copies instead and says so
    api.calcPaste(r.quick!.copy).catch(() =>
      api.copyText(r.quick!.copy).then(
        () => setLineError("Couldn’t paste there. Copied instead."),
        fail(""),
      ),
    );

  const openInActivity = (r: Result) => {
    const [date] = r.id.split(/-(?=\d+$)/);
    go("activity", { tab: "day", date, at: r.at });
  };

  // An image clip goes to Ask as the picture itself, stored as an attachment; any other result as a quote.
  const takeIntoAnswer = async (r: Result) => {
    if (r.clip?.kind !== "image") return handToAsk(go, { draft: answerDraftFor(r) });
    const id = r.clip.id;
    const [full, thumb] = await Promise.all([api.clipImage(id, false).catch(reportAs("clip_image", null)), api.clipImage(id, true).catch(reportAs("clip_image", null))]);
    if (typeof full !== "string" || !full.startsWith("data:")) return setLineError("That image is gone.");
    try {
      const rec = await api.attachImage(full.slice(full.indexOf(",") + 1), "Clipboard image.png");
      if (!rec?.id) return setLineError(rec?.error ?? "That image is gone.");
      const preview = typeof thumb === "string" && thumb.startsWith("data:") ? thumb : rec.preview;
      handToAsk(go, { attachments: [{ id: rec.id, name: rec.name ?? "Clipboard image.png", mime: rec.mime ?? "image/png", size: rec.size ?? 0, preview }] });
    } catch (err) {
      setLineError(errorText(err));
    }
  };

  const openOnWeb = (r: Result) => api.openWeb(`/meetings/${encodeURIComponent(r.id)}`).catch(fail("Couldn’t open the web app. "));
  const askAboutMeeting = (r: Result) => handToAsk(go, { context: { kind: "meeting", id: r.id, title: r.title } });
  const prepare = (r: Result) => handToAsk(go, { draft: prepareDraft(r.title) });

  // The first button and Enter.
  const primary = (r: Result) => {
    setLineError(null);
    switch (r.kind) {
      case "quick":
        return void copyQuick(r);
      case "clip":
      case "dictation":
      case "file":
        return void takeIntoAnswer(r);
      case "event":
        if (r.event?.join_url || r.event?.platform) return void api.joinUpcoming(r.id).catch(fail("Couldn’t open the meeting link. "));
        return go("calendar");
      case "meeting":
        return go("notes", { id: r.id });
      case "mail":
        return go("mail", { thread_id: r.id });
      case "task":
        return go("tasks", { id: r.id });
      case "activity":
        return openInActivity(r);
    }
  };

  // The second button and Ctrl+Enter: copy, or open where the match is.
  const secondary = (r: Result) => {
    setLineError(null);
    switch (r.kind) {
      case "quick":
        return void pasteQuick(r);
      case "clip":
        return void api.clipCopy(Number(r.id), r.clip?.kind === "image").catch(fail(""));
      case "dictation":
        return void api.copyText(r.text).catch(fail(""));
      case "file": {
        // Where the pane found the query, when it has: the same place its button opens.
        const place = places.get(`${q.trim()}\n${r.path}`);
        return void api.fileOpenAt(r.path!, place).catch(fail(""));
      }
      case "event":
        return prepare(r);
      case "activity":
        return void takeIntoAnswer(r);
      case "meeting":
        return askAboutMeeting(r);
      default:
        return primary(r);
    }
  };

  const onKey = (e: React.KeyboardEvent) => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      e.stopPropagation();
      if (!flat.length) return;
      if (e.key === "ArrowDown" && selected >= flat.length - 2) setLimit((l) => l + HISTORY_STEP);
      setSelected((s) => (e.key === "ArrowDown" ? Math.min(flat.length - 1, s + 1) : Math.max(0, s - 1)));
    } else if (e.key === "Enter" && current) {
      e.preventDefault();
      if (ctrl) secondary(current);
      else primary(current);
    } else if (ctrl && (e.key === "p" || e.key === "P") && current?.kind === "clip" && current.clip) {
      e.preventDefault();
      togglePin(current.clip);
    } else if (ctrl && (e.key === "d" || e.key === "D") && current?.kind === "clip") {
      e.preventDefault();
      deleteClip(Number(current.id));
    } else if (e.key === "Escape") {
      if (confirmClear) setConfirmClear(false);
      else if (expanded) setExpanded(false);
      else if (q) setQ("");
      else return;
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const togglePin = (c: ClipRow) => api.clipPin(c.id, !c.pinned).then(loadClips, fail(""));
  const unpinned = visibleClips.filter((c) => !c.pinned).length;
  const query = q.trim();
  const noResults = !!query && searchedFor === query && flat.length === 0;

  return (
    <div className="flex h-full flex-col" data-view="search" onKeyDown={onKey}>
      <div className="flex flex-col gap-2 border-b border-border px-4 py-3">
        <input ref={field} type="search" aria-label="Search" placeholder="Search everything" value={q} onChange={(e) => setQ(e.target.value)} className="h-9 rounded-sm border border-border bg-background px-3 text-[14px]" />
        <div className="flex flex-wrap items-center gap-1" role="group" aria-label="Kind">
          {FILTERS.filter((f) => f.id !== "file" || (Array.isArray(prefs?.folders) && (prefs!.folders as unknown[]).length > 0) || hits.some((h) => h.source === "file")).map((f) => (
            <Button key={f.id} size="sm" variant={filter === f.id ? "primary" : "ghost"} aria-pressed={filter === f.id} onClick={() => setFilter(f.id)}>
              {f.label}
            </Button>
          ))}
          {!query && (filter === "all" || filter === "clip") && (
            <select aria-label="Clip type" value={typeFilter} onChange={(e) => setTypeFilter(e.target.value)} className="ml-auto h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
              {TYPE_FILTERS.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.label}
                </option>
              ))}
            </select>
          )}
          {!query && unpinned > 0 && (
            <Button size="sm" variant="ghost" onClick={() => setConfirmClear(true)}>
              Clear unpinned
            </Button>
          )}
        </div>
        {lineError && <p className="text-[12.5px] text-destructive">{lineError}</p>}
        {confirmClear && (
          <div role="alertdialog" aria-label="Clear clips" className="flex items-center gap-2 text-[13px]">
            <span className="flex-1">{`Clear ${unpinned} ${unpinned === 1 ? "clip" : "clips"}? Pinned clips stay.`}</span>
            <Button size="sm" onClick={() => setConfirmClear(false)}>
              Cancel
            </Button>
            <Button
              size="sm"
              variant="primary"
              onClick={() => {
                setConfirmClear(false);
                api.clipsClear().then(loadClips, fail(""));
              }}
            >
              Clear
            </Button>
          </div>
        )}
      </div>
      <div className="flex min-h-0 flex-1">
        <div className="min-w-0 flex-1 overflow-y-auto" role="listbox" aria-label="Results" onScroll={(e) => !query && e.currentTarget.scrollTop + e.currentTarget.clientHeight > e.currentTarget.scrollHeight - 400 && setLimit((l) => l + HISTORY_STEP)}>
          {loadError && !query ? (
            <Empty title="Couldn’t load your history" lines={[loadError]}>
              <Button size="sm" onClick={load}>
                Try again
              </Button>
            </Empty>
          ) : noResults ? (
            <Empty title="I couldn’t find that." lines={[filter === "all" ? noResultSentence({ signedIn, activity: activity.available }) : `No ${KIND_LABEL[filter as Kind].toLowerCase()} match.`]}>
              <div className="flex gap-2">
                {filter !== "all" && (
                  <Button size="sm" onClick={() => setFilter("all")}>
                    Search all
                  </Button>
                )}
                <Button size="sm" onClick={() => field.current?.select()}>
                  Change search
                </Button>
                <Button size="sm" onClick={() => api.openWeb("/integrations").catch(fail("Couldn’t open the web app. "))}>
                  Connect a source
                </Button>
              </div>
              {noResultHints({ folders: Array.isArray(prefs?.folders) ? (prefs!.folders as unknown[]).length : 0, history, filter }).map((h) => (
                <button key={h.title} type="button" onClick={() => go("settings", { section: h.section })} className="mt-1 flex flex-col items-start rounded-sm px-2 py-1 text-left hover:bg-secondary">
                  <span className="text-[13px] font-medium">{h.title}</span>
                  <span className="text-[12px] text-muted-foreground">{h.line}</span>
                </button>
              ))}
            </Empty>
          ) : !query && !history && (filter === "all" || filter === "clip") && flat.length === 0 ? (
            <Empty title="Clipboard history is off">
              <Button size="sm" onClick={() => go("settings", { section: "clipboard" })}>
                Turn on in Settings
              </Button>
            </Empty>
          ) : !query && flat.length === 0 ? (
            <WhereSearchLooks prefs={prefs} clips={visibleClips.length} dictations={dictations.length} meetings={meetings.data?.length ?? 0} activityDays={activity.days} signedIn={signedIn} filter={filter} onPick={(f) => (f === "settings" ? go("settings", { section: "clipboard" }) : setFilter(f))} />
          ) : (
            sections.map((s) => <Section key={s.kind} section={s} flat={flat} selected={current} onSelect={(r) => setSelected(flat.indexOf(r))} onPrimary={primary} onSecondary={secondary} actions={{ askAboutMeeting, openOnWeb }} onPin={togglePin} onDelete={deleteClip} copied={copied} />)
          )}
        </div>
        {current && current.kind !== "quick" && <ResultPane r={current} query={query} expanded={expanded} setExpanded={setExpanded} onPin={togglePin} onDelete={deleteClip} onError={setLineError} />}
      </div>
      <NoticeLine notice={notice} />
    </div>
  );
}

function Section({ section, flat, selected, onSelect, onPrimary, onSecondary, actions, onPin, onDelete, copied }: { section: { kind: Kind; label: string; items: Result[]; grouped?: boolean }; flat: Result[]; selected: Result | null; onSelect: (r: Result) => void; onPrimary: (r: Result) => void; onSecondary: (r: Result) => void; actions: { askAboutMeeting: (r: Result) => void; openOnWeb: (r: Result) => void }; onPin: (c: ClipRow) => void; onDelete: (id: number) => void; copied: boolean }) {
  const now = Date.now();
  const groups = section.grouped ? groupByDate(section.items, (r) => r.at, (r) => !!r.pinned, now) : [{ label: section.label, items: section.items }];
  if (section.grouped && !section.items.length) return null;
  return (
    <section aria-label={section.label} className="py-1">
      {groups.map((g) => (
        <div key={g.label}>
          <h3 className="px-4 pt-2 pb-1 text-[11.5px] font-semibold text-muted-foreground uppercase">{section.grouped ? `${section.label} · ${g.label}` : g.label}</h3>
          {g.items.map((r) => (
            <div
              key={r.key}
              role="option"
              aria-selected={selected?.key === r.key}
              data-row
              tabIndex={-1}
              onClick={() => onSelect(r)}
              onDoubleClick={() => onPrimary(r)}
              style={{ contentVisibility: "auto", containIntrinsicSize: "auto 36px" }}
              className={`group flex min-h-9 flex-wrap items-center gap-x-2 gap-y-1 px-4 py-1.5 text-[13px] ${selected?.key === r.key ? "bg-accent" : "hover:bg-secondary"}`}
            >
              <span className="min-w-24 flex-1">
                <span className="block truncate font-medium">{r.title || r.snippet}</span>
                {r.kind !== "quick" && r.snippet && r.snippet !== r.title && <span className="block truncate text-[12px] text-muted-foreground">{r.snippet}</span>}
                {r.kind === "quick" && r.quick?.note && <span className="block text-[12px] text-muted-foreground">{r.quick.note}</span>}
              </span>
              {/* Actions that would crowd the title out move to a line of their own: a title never shrinks to nothing. */}
              <span className="ml-auto flex max-w-full flex-wrap items-center justify-end gap-2">
                {r.kind === "quick" ? (
                  <>
                    <Button size="sm" onClick={() => onPrimary(r)}>
                      {copied ? "Copied" : "Copy"}
                    </Button>
                    <Button size="sm" onClick={() => onSecondary(r)}>
                      Paste
                    </Button>
                  </>
                ) : (
                  <>
                    {r.at > 0 && <span className="shrink-0 text-[11.5px] text-muted-foreground">{whenLabel(r.at, now)}</span>}
                    {selected?.key === r.key && r.kind === "clip" && r.clip && (
                      <>
                        <IconButton label={r.clip.pinned ? "Unpin" : "Pin"} onClick={() => onPin(r.clip!)}>
                          {r.clip.pinned ? <PinOff size={13} /> : <Pin size={13} />}
                        </IconButton>
                        <IconButton label="Delete clip" onClick={() => onDelete(r.clip!.id)}>
                          <Trash2 size={13} />
                        </IconButton>
                      </>
                    )}
                    {selected?.key === r.key && (r.kind === "clip" || r.kind === "dictation") && (
                      <IconButton label="Copy" onClick={() => onSecondary(r)}>
                        <Copy size={13} />
                      </IconButton>
                    )}
                    {selected?.key === r.key && (r.kind === "clip" || r.kind === "dictation" || r.kind === "file") && (
                      <Button size="sm" onClick={() => onPrimary(r)}>
                        Use in answer
                      </Button>
                    )}
                    {r.kind === "event" && (
                      <>
                        <Button size="sm" onClick={() => onPrimary(r)}>
                          {r.event?.join_url || r.event?.platform ? "Join" : "Open in Calendar"}
                        </Button>
                        <Button size="sm" onClick={() => onSecondary(r)}>
                          Prepare
                        </Button>
                      </>
                    )}
                    {r.kind === "meeting" && (
                      <>
                        <Button size="sm" onClick={() => onPrimary(r)}>
                          Open notes
                        </Button>
                        {selected?.key === r.key && (
                          <>
                            <Button size="sm" onClick={() => actions.askAboutMeeting(r)}>
                              Ask about this meeting
                            </Button>
                            <Button size="sm" onClick={() => actions.openOnWeb(r)}>
                              Open on web
                            </Button>
                          </>
                        )}
                      </>
                    )}
                    {(r.kind === "mail" || r.kind === "task") && (
                      <Button size="sm" onClick={() => onPrimary(r)}>
                        Open
                      </Button>
                    )}
                    {r.kind === "activity" && (
                      <>
                        <Button size="sm" onClick={() => onPrimary(r)}>
                          Open in Activity
                        </Button>
                        <Button size="sm" onClick={() => onSecondary(r)}>
                          Use in answer
                        </Button>
                      </>
                    )}
                  </>
                )}
              </span>
            </div>
          ))}
        </div>
      ))}
      {flat.length === 0 && null}
    </section>
  );
}

const LONG = 600;
const HISTORY_STEP = 150;

// Where the query first appears in a file, per query and file.
const places = new Lru<string, { line?: number | null; page?: number | null }>(200);

function ResultPane({ r, query, expanded, setExpanded, onPin, onDelete, onError }: { r: Result; query: string; expanded: boolean; setExpanded: (b: boolean) => void; onPin: (c: ClipRow) => void; onDelete: (id: number) => void; onError: (e: string | null) => void }) {
  const meta = r.clip ? clipMeta(r.clip) : null;
  const [place, setPlace] = useState<{ line?: number | null; page?: number | null } | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const path = r.path ?? null;
  useEffect(() => {
    if (!path || !query) return setPlace(null);
    const key = `${query}\n${path}`;
    const known = places.get(key);
    if (known) return setPlace(known);
    setPlace(null);
    const t = setTimeout(
      () =>
        api.fileLocate(path, query).then(
          (v) => {
            places.set(key, v ?? {});
            setPlace(v ?? {});
          },
          report("file_locate"),
        ),
      250,
    );
    return () => clearTimeout(t);
  }, [path, query]);
  useEffect(() => {
    setImage(null);
    if (r.clip?.kind !== "image") return;
    api.clipImage(r.clip.id, true).then((v) => setImage(typeof v === "string" && v.startsWith("data:") ? v : null), report("clip_image"));
  }, [r.clip]);
  const text = r.text;
  const long = text.length > LONG;
  return (
    <aside aria-label="Selected result" className="hidden w-[45%] shrink-0 overflow-y-auto border-l border-border p-4 text-[13px] min-[560px]:block">
      {image && r.clip && <ClipImage id={r.clip.id} thumb={image} />}
      {meta?.type === "link" && meta.url && <LinkPreview url={meta.url} label={meta.label} onError={onError} />}
      {meta?.type === "file" && meta.paths && r.clip && <ClipFiles id={r.clip.id} paths={meta.paths} onError={onError} />}
      {meta?.type === "color" && <div aria-label="Colour" className="mb-2 h-10 w-10 rounded-sm border border-border" style={{ background: text.trim() }} />}
      <p className="break-words whitespace-pre-wrap">{long && !expanded ? `${text.slice(0, LONG)}…` : text}</p>
      {long && (
        <Button size="sm" variant="plain" onClick={() => setExpanded(!expanded)}>
          {expanded ? "Show less" : "Show more"}
        </Button>
      )}
      {r.origin && <p className="mt-2 text-muted-foreground" aria-label="Origin">{originLine(r.origin)}</p>}
      {r.kind === "dictation" && r.raw && r.raw !== r.text && <p className="mt-2 text-muted-foreground">{`As spoken: ${r.raw}`}</p>}
      <div className="mt-3 flex flex-wrap gap-2">
        {r.path && (
          <>
            <Button size="sm" onClick={() => api.fileOpenAt(r.path!, place).catch((e) => onError(errorText(e)))}>
              {place?.page ? `Open at p. ${place.page}` : place?.line ? `Open at line ${place.line}` : "Open"}
            </Button>
            <Button size="sm" onClick={() => api.copyText(r.path!).then(() => onError("Path copied"), (e) => onError(errorText(e)))}>
              Copy path
            </Button>
          </>
        )}
        {r.clip && (
          <>
            <Button size="sm" onClick={() => onPin(r.clip!)}>
              {r.clip.pinned ? "Unpin" : "Pin"}
            </Button>
            <Button size="sm" onClick={() => onDelete(r.clip!.id)}>
              Delete clip
            </Button>
          </>
        )}
      </div>
    </aside>
  );
}

// The thumbnail opens the full picture over the view; Escape or "Close" puts it away.
function ClipImage({ id, thumb }: { id: number; thumb: string }) {
  const [full, setFull] = useState<string | null>(null);
  useEffect(() => {
    if (!full) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setFull(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [full]);
  const open = () =>
    api.clipImage(id, false).then(
      (v) => setFull(typeof v === "string" && v.startsWith("data:image/") ? v : thumb),
      reportThen("clip_image", () => setFull(thumb)),
    );
  return (
    <>
      <button type="button" aria-label="Show full size" className="mb-2 block" onClick={() => void open()}>
        <img src={thumb} alt="" className="max-h-48 rounded-sm" />
      </button>
      {full && (
        <div role="dialog" aria-modal="true" aria-label="Image" className="fixed inset-0 z-50 flex flex-col items-center justify-center gap-2 bg-black/80 p-4" onClick={(e) => e.target === e.currentTarget && setFull(null)}>
          <img src={full} alt="" className="max-h-[85%] max-w-full object-contain" />
          <Button size="sm" autoFocus onClick={() => setFull(null)}>
            Close
          </Button>
        </div>
      )}
    </>
  );
}

function LinkPreview({ url, label, onError }: { url: string; label: string; onError: (e: string | null) => void }) {
  const host = (() => {
    try {
      return new URL(url).hostname;
    } catch {
      return null;
    }
  })();
  return (
    <button type="button" data-link-preview onClick={() => api.openLink(url).catch((e) => onError(errorText(e)))} className="mb-2 flex w-full items-center gap-2 rounded-md border border-border p-2 text-left hover:bg-secondary">
      <Mark domain={host} size={20} />
      <span className="min-w-0 flex-1">
        <span className="block truncate font-medium">{label}</span>
        <span className="block truncate text-[12px] text-muted-foreground">{linkPlace(url)}</span>
      </span>
    </button>
  );
}

// Up to six of a clip's files, each with its picture when it is one; a video plays from its bytes, and
// opens through the system when they cannot be had.
function ClipFiles({ id, paths, onError }: { id: number; paths: string[]; onError: (e: string | null) => void }) {
  const shown = paths.slice(0, PANE_FILES);
  return (
    <div className="mb-2 flex flex-col gap-1.5" aria-label="Files">
      {shown.map((p) => (
        <ClipFile key={p} id={id} path={p} onError={onError} />
      ))}
      {paths.length > PANE_FILES && <p className="text-[12px] text-muted-foreground">{`${paths.length - PANE_FILES} more`}</p>}
    </div>
  );
}

function ClipFile({ id, path, onError }: { id: number; path: string; onError: (e: string | null) => void }) {
  const [thumb, setThumb] = useState<string | null>(null);
  const [video, setVideo] = useState<string | null>(null);
  const type = videoType(path);
  useEffect(() => {
    setThumb(null);
    if (type) return;
    let live = true;
    api.clipFileThumb(id, path, 640).then((v) => live && setThumb(typeof v === "string" && v.startsWith("data:image/") ? v : null), report("clip_file_thumb"));
    return () => void (live = false);
  }, [id, path, type]);
  useEffect(() => () => void (video && URL.revokeObjectURL(video)), [video]);
  const openFile = () => api.clipFileOpen(id, path).catch((e) => onError(errorText(e)));
  const play = async () => {
    try {
      const bytes = await api.clipFileBytes(id, path);
      const data = bytes instanceof ArrayBuffer ? bytes : ArrayBuffer.isView(bytes) ? bytes : null;
      if (!data) throw new Error("no bytes");
      setVideo(URL.createObjectURL(new Blob([data as BlobPart], { type: type! })));
    } catch (err) {
      report("clip_file_bytes")(err);
      void openFile();
    }
  };
  return (
    <div className="flex flex-col gap-1">
      {video ? <video src={video} controls autoPlay className="max-h-56 w-full rounded-sm" /> : thumb && <img src={thumb} alt="" className="max-h-40 self-start rounded-sm" />}
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate" title={path}>
          {baseName(path)}
        </span>
        {type && !video && (
          <Button size="sm" variant="ghost" onClick={() => void play()}>
            Play
          </Button>
        )}
        <Button size="sm" variant="ghost" onClick={() => void openFile()}>
          Open
        </Button>
      </div>
    </div>
  );
}

function WhereSearchLooks({ prefs, clips, dictations, meetings, activityDays, signedIn, filter, onPick }: { prefs: Prefs | null; clips: number; dictations: number; meetings: number; activityDays: number; signedIn: boolean; filter: Filter; onPick: (f: Filter | "settings") => void }) {
  if (filter === "dictation") return <Empty title="No dictations yet" />;
  if (filter === "clip") return <Empty title="Copy something and it appears here" />;
  if (filter === "file") return <Empty title="Type to search files" />;
  const folders = Array.isArray(prefs?.folders) ? (prefs!.folders as string[]).filter((f) => typeof f === "string") : [];
  const names = [...folders.map(baseName), ...(prefs?.watch_downloads ? ["Downloads"] : [])];
  const history = prefs?.clipboard_history !== false;
  const rows: [string, string, Filter | "settings" | null][] = [
    ["Files", names.length ? `${names.slice(0, 3).join(", ")}${names.length > 3 ? ` +${names.length - 3}` : ""}` : "Choose folders", names.length ? "file" : "settings"],
    ["Clipboard", !history ? "Off" : clips ? `${clips} items` : "Nothing yet", history ? "clip" : "settings"],
    ["Dictations", dictations ? `${dictations} dictations` : "Nothing yet", "dictation"],
    ["Meetings", `${meetings} meetings`, null],
    ["Activity", `${activityDays} days`, null],
    ...(signedIn ? ([["Mail", "Your inbox", null], ["Tasks", "Your tasks", null]] as [string, string, null][]) : []),
  ];
  return (
    <div className="px-4 py-3">
      {!history && (
        <p className="mb-2 text-[13px]">
          Clipboard history is off.{" "}
          <button type="button" className="text-primary underline" onClick={() => onPick("settings")}>
            Turn it on
          </button>
        </p>
      )}
      <h3 className="pb-1 text-[11.5px] font-semibold text-muted-foreground uppercase">Where Search looks</h3>
      <ul>
        {rows.map(([label, value, pick]) => (
          <li key={label}>
            <button type="button" data-row disabled={!pick} onClick={() => pick && onPick(pick)} className="flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left text-[13px] hover:bg-secondary disabled:hover:bg-transparent">
              <span className="flex-1 font-medium">{label}</span>
              <span className="text-muted-foreground">{value}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
