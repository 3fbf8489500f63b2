import { Bug, Calendar, CheckSquare, Maximize2, MessageCircle, Minimize2, Search, Settings, Sparkles, X, Mail, NotebookPen } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { IconButton } from "../kit/Button";
import { emit, log, useEvent, usePrefersReducedMotion, useSnapshot } from "../lib/ipc";
import { isEditableTarget, shortcutPrefix } from "../lib/keys";
import { BugReportDialog, takeReportScreenshot, type Shot } from "./BugReport";
import { cardShadowImage, type ShadowImage } from "./cardShadow";
import * as frame from "./frameClient";
import { LanguagesOverlay } from "./Languages";
import { SignInGate } from "./Blocks";
import { Welcome } from "./Welcome";
import { AskView } from "./ask/AskView";
import { NotesView } from "./notes/NotesView";
import { CalendarView } from "./calendar/CalendarView";
import { MailView } from "./mail/MailView";
import { NavContext } from "./nav";
import { useProposalPass } from "./pulse/useProposalPass";
import { ActivityView } from "./activity/ActivityView";
import { SearchView } from "./search/SearchView";
import { SettingsView } from "./settings/SettingsView";
import { TasksView } from "./tasks/TasksView";
import type { Go } from "./viewKit";
import { VIEWS, isView, neighbourView, panelViewAction, tabTooltip, type ViewId } from "./views";
import { report, reportThen } from "../lib/report";

const ICONS: Record<ViewId, ReactNode> = {
  ask: <MessageCircle size={15} aria-hidden />,
  mail: <Mail size={15} aria-hidden />,
  calendar: <Calendar size={15} aria-hidden />,
  tasks: <CheckSquare size={15} aria-hidden />,
  notes: <NotebookPen size={15} aria-hidden />,
  activity: <Sparkles size={15} aria-hidden />,
  search: <Search size={15} aria-hidden />,
  settings: <Settings size={15} aria-hidden />,
};

// The header's icons are made once: the frame renders again on every view switch, and equal elements let
// React skip them.
const SETTINGS_ICON = <Settings size={15} aria-hidden />;
const BUG_ICON = <Bug size={15} aria-hidden />;
const SMALLER_ICON = <Minimize2 size={15} aria-hidden />;
const LARGER_ICON = <Maximize2 size={15} aria-hidden />;
const CLOSE_ICON = <X size={15} aria-hidden />;

const DRAG_THRESHOLD = 3;
const SEARCH_FOCUS_DELAY_MS = 60;
const ROW_SELECTOR = '[data-row], [role="row"], [role="option"], [role="listitem"] button, [data-event], nav a, nav button, section[tabindex]';

type SizeMode = "compact" | "expanded";

interface Layout {
  gutter: number;
  side: string | null;
}

export function PanelApp() {
  const snapshot = useSnapshot();
  useProposalPass(snapshot);
  const [view, setView] = useState<ViewId>("ask");
  const [target, setTarget] = useState<Record<string, unknown> | null>(null);
  const [focusKey, setFocusKey] = useState(() => Date.now());
  const [size, setSize] = useState<SizeMode | null>(null);
  const [layout, setLayout] = useState<Layout>({ gutter: 24, side: null });
  const [onboarded, setOnboarded] = useState<boolean | null>(null);
  const [welcomeAgain, setWelcomeAgain] = useState(false);
  const [languages, setLanguages] = useState(false);
  const [bug, setBug] = useState<Shot | null>(null);
  const shotPending = useRef(false);
  const closedByUser = useRef(false);
  const viewRef = useRef<ViewId>("ask");
  viewRef.current = view;
  const reduced = usePrefersReducedMotion();
  const cardRef = useRef<HTMLDivElement>(null);
  const layoutRef = useRef<Layout>({ gutter: 24, side: null });
  const reducedRef = useRef(reduced);
  reducedRef.current = reduced;
  const animateIn = useCallback(() => {
    const el = cardRef.current;
    if (!el?.animate) return;
    if (reducedRef.current) {
      el.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 120, easing: "ease-out" });
      return;
    }
    const side = layoutRef.current.side;
    const from = side === "centre" ? "scale(0.985)" : side === "below" ? "translateY(-4px)" : "translateY(4px)";
    el.animate([{ opacity: 0, transform: from }, { opacity: 1, transform: "none" }], { duration: 160, easing: "cubic-bezier(0.22, 1, 0.36, 1)" });
  }, []);

  const announce = useCallback((open: boolean, v: string = viewRef.current) => {
    void emit("panel:state", { open, view: v });
  }, []);

  // A switch is timed from the request to the end of the frame that shows the view; the figure goes to
  // the program's log, where it can be read in any web view.
  const switchedAt = useRef<{ id: ViewId; at: number } | null>(null);
  const go = useCallback(
    (id: string, params: Record<string, unknown> | null = null) => {
      if (!isView(id)) return;
      if (id !== viewRef.current) switchedAt.current = { id, at: performance.now() };
      setView(id);
      setTarget(params ? { ...params, view: id } : null);
      setFocusKey(Date.now());
      announce(true, id);
    },
    [announce],
  );

  const reshow = useCallback(() => {
    setFocusKey(Date.now());
    announce(true);
  }, [announce]);

  const handleView = useCallback(
    (payload: unknown) => {
      const a = panelViewAction(payload);
      const wasClosed = closedByUser.current;
      closedByUser.current = false;
      if (a.kind === "welcome") setWelcomeAgain(true);
      else if (a.kind === "resume") {
        if (wasClosed) go("ask");
        else reshow();
      } else if (a.kind === "go") go(a.view, a.target);
      else reshow();
    },
    [go, reshow],
  );

  useEffect(() => {
    frame.pendingView().then((p) => p !== null && p !== undefined && handleView(p), report("panel_pending"));
    frame.panelSize().then(
      (m) => setSize(m === "expanded" ? "expanded" : "compact"),
      reportThen("panel_size", () => setSize(null)),
    );
    frame.panelGeometry().then(
      (g) => setLayout({ gutter: typeof g?.gutter === "number" ? g.gutter : 24, side: typeof g?.side === "string" ? g.side : null }),
      report("panel_geometry"),
    );
    // The mark counts by being there: the store restores it as "1" on an install that has history.
    frame.onboardedMark().then(
      (v) => setOnboarded(typeof v === "string"),
      reportThen("kv_get", () => setOnboarded(false)),
    );
  }, [handleView]);

  // The frame asked for at commit is the first that can show the view: a layout effect runs before the page
  // may paint, while a passive effect can come after that frame and would time the one after it. The frame's
  // own style, layout and paint run right after its animation-frame callbacks, so a task queued from there
  // ends the measure once that frame is painted.
  useLayoutEffect(() => {
    const s = switchedAt.current;
    if (!s || s.id !== view) return;
    switchedAt.current = null;
    requestAnimationFrame(() =>
      setTimeout(() => {
        const m = performance.measure(`view-switch:${s.id}`, { start: s.at, end: performance.now() });
        log(`view switch to ${s.id}: ${m.duration.toFixed(1)} ms to the painted frame`);
      }, 0),
    );
  }, [view]);

  useEvent("panel:view", handleView);
  useEvent<{ mode?: string; gutter?: number; side?: string }>("panel:layout", (l) => {
    if (!l || typeof l !== "object") return;
    if (l.mode === "compact" || l.mode === "expanded") setSize(l.mode);
    setLayout((old) => ({ gutter: typeof l.gutter === "number" ? l.gutter : old.gutter, side: "side" in l ? (l.side ?? null) : old.side }));
  });

  const setSizeMode = useCallback(
    (mode: SizeMode) => {
      if (size === null) return;
      const old = size;
      setSize(mode);
      frame.setPanelSize(mode).then(
        (m) => setSize(m === "expanded" || m === "compact" ? m : mode),
        reportThen("panel_set_size", () => setSize(old)),
      );
    },
    [size],
  );

  const hide = useCallback(
    (fromBlur: boolean) => {
      if (!fromBlur) closedByUser.current = true;
      announce(false);
      frame.hidePanel(fromBlur).catch(report("panel_hide"));
    },
    [announce],
  );

  useEffect(() => {
    const onFocus = () => {
      announce(true);
      animateIn();
      const active = document.activeElement as HTMLElement | null;
      if (active?.getAttribute("role") === "tab") active.blur();
    };
    const onVisibility = () => {
      if (document.hidden) announce(false);
    };
    const onLanguages = () => setLanguages(true);
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("vory:languages", onLanguages);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("vory:languages", onLanguages);
    };
  }, [announce, animateIn]);

  const inWelcome = onboarded === false || welcomeAgain;
  const viewRoot = useRef<HTMLDivElement>(null);

  // keyboard
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ctrl = shortcutPrefix() === "⌘" ? e.metaKey : e.ctrlKey;
      if (e.key === "Escape") {
        if (inWelcome || languages || bug) return;
        setTimeout(() => {
          if (e.defaultPrevented) return;
          if (size === "expanded") setSizeMode("compact");
          else hide(false);
        }, 0);
        return;
      }
      if (ctrl && !e.altKey && !e.shiftKey && (e.key === "k" || e.key === "K")) {
        if (inWelcome) return;
        setTimeout(() => {
          if (e.defaultPrevented) return;
          if (size !== null) setSizeMode("expanded");
          go("search");
          setTimeout(() => {
            const field = viewRoot.current?.querySelector<HTMLInputElement>('input[type="search"], input, textarea');
            field?.focus();
            field?.select?.();
          }, SEARCH_FOCUS_DELAY_MS);
        }, 0);
        return;
      }
      if (ctrl && !e.altKey) {
        const def = VIEWS.find((v) => v.key === e.key);
        if (def && !inWelcome) {
          e.preventDefault();
          go(def.id);
        }
        return;
      }
      if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || inWelcome) return;
      const active = document.activeElement;
      const tablist = active?.closest('[role="tablist"]');
      const inViewsTabs = !!tablist && tablist.hasAttribute("data-views");
      if (isEditableTarget(active) || (tablist && !inViewsTabs)) return;
      if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        e.preventDefault();
        go(neighbourView(viewRef.current, e.key === "ArrowRight" ? 1 : -1));
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        const def = VIEWS.find((v) => v.id === viewRef.current)!;
        if (def.ownArrows && !inViewsTabs) return;
        const root = viewRoot.current;
        if (!root || (root.contains(active) && active?.matches(ROW_SELECTOR))) return;
        const rows = Array.from(root.querySelectorAll<HTMLElement>(ROW_SELECTOR)).filter((r) => r.offsetParent !== null && !(r as HTMLButtonElement).disabled);
        const row = e.key === "ArrowDown" ? rows[0] : rows[rows.length - 1];
        if (row) {
          e.preventDefault();
          row.focus();
          row.scrollIntoView({ block: "nearest" });
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [go, hide, inWelcome, languages, bug, size, setSizeMode]);

  // dragging the panel by its header
  const drag = useRef<{ x: number; y: number; started: boolean; frame: number; dx: number; dy: number } | null>(null);
  const headerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || layout.side === "centre") return;
    if ((e.target as HTMLElement).closest("button, a, input, textarea, select, [role=tab]")) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { x: e.screenX, y: e.screenY, started: false, frame: 0, dx: 0, dy: 0 };
  };
  const headerMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    d.dx = e.screenX - d.x;
    d.dy = e.screenY - d.y;
    if (!d.started) {
      if (Math.abs(d.dx) + Math.abs(d.dy) <= DRAG_THRESHOLD) return;
      d.started = true;
      document.body.style.cursor = "grabbing";
      frame.dragPanel({ phase: "start" }).catch(report("panel_drag"));
    }
    if (d.frame) return;
    d.frame = requestAnimationFrame(() => {
      d.frame = 0;
      frame.dragPanel({ phase: "move", dx: d.dx, dy: d.dy }).catch(report("panel_drag"));
    });
  };
  const headerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (!d?.started) return;
    if (d.frame) cancelAnimationFrame(d.frame);
    document.body.style.cursor = "";
    frame
      .dragPanel({ phase: "move", dx: d.dx, dy: d.dy })
      .catch(report("panel_drag"))
      .finally(() => frame.dragPanel({ phase: "end" }).catch(report("panel_drag")));
  };

  const reportBug = async () => {
    if (shotPending.current) return;
    shotPending.current = true;
    try {
      setBug(await takeReportScreenshot());
    } finally {
      shotPending.current = false;
    }
  };

  const finishWelcome = useCallback(
    (next?: string) => {
      setWelcomeAgain(false);
      setOnboarded(true);
      void frame.markOnboarded();
      go(next && isView(next) ? next : "ask");
    },
    [go],
  );

  const prefix = shortcutPrefix();
  layoutRef.current = layout;

  const viewsSnapshot = snapshot;
  // The shadow picture reaches past the window's edge, where the frame clips it as it would a box-shadow
  // (and the page does not scroll to it).
  const [shadow] = useState(cardShadowImage);

  return (
    <div className="h-screen w-screen overflow-hidden" style={{ padding: layout.gutter }} onMouseDown={(e) => e.target === e.currentTarget && hide(true)}>
      <div ref={cardRef} className="relative h-full">
        {shadow && <div aria-hidden data-card-shadow className="pointer-events-none absolute" style={shadowStyle(shadow)} />}
        <div className={`relative flex h-full flex-col overflow-hidden rounded-[18px] border border-border bg-card${shadow ? "" : " shadow-xl"}`}>
          {inWelcome ? (
            <Welcome snapshot={snapshot} onFinish={finishWelcome} onLanguages={() => setLanguages(true)} />
          ) : (
            <>
              <header className="flex h-12 shrink-0 items-center gap-1 border-b border-border px-3" onPointerDown={headerDown} onPointerMove={headerMove} onPointerUp={headerUp} onPointerCancel={headerUp}>
                <div role="tablist" aria-label="Views" data-views className="flex items-center gap-0.5">
                  {VIEWS.filter((v) => v.id !== "settings").map((v) => (
                    <button
                      key={v.id}
                      type="button"
                      role="tab"
                      aria-selected={view === v.id}
                      title={tabTooltip(v, prefix)}
                      aria-label={v.label}
                      onClick={() => go(v.id)}
                      className={`flex h-8 items-center gap-1.5 rounded-sm px-2 text-[13px] font-medium ${view === v.id ? "bg-accent text-accent-foreground" : "text-muted-foreground hover:bg-secondary hover:text-foreground"}`}
                    >
                      {ICONS[v.id]}
                      {view === v.id && <span>{v.label}</span>}
                    </button>
                  ))}
                </div>
                <span className="flex-1" />
                <IconButton label={`Settings (${prefix},)`} onClick={() => go("settings")} aria-pressed={view === "settings"}>
                  {SETTINGS_ICON}
                </IconButton>
                <IconButton label="Report a bug" onClick={() => void reportBug()}>
                  {BUG_ICON}
                </IconButton>
                {size !== null && (
                  <IconButton label={size === "expanded" ? "Make smaller" : "Make larger"} onClick={() => setSizeMode(size === "expanded" ? "compact" : "expanded")}>
                    {size === "expanded" ? SMALLER_ICON : LARGER_ICON}
                  </IconButton>
                )}
                <IconButton label="Close" onClick={() => hide(false)}>
                  {CLOSE_ICON}
                </IconButton>
              </header>
              <div ref={viewRoot} className="min-h-0 flex-1 overflow-y-auto">
                <NavContext.Provider value={go}>
                  <ViewPlace key={view} id={view} target={target} focusKey={focusKey} snapshot={viewsSnapshot} onboardedKnown={onboarded !== null} go={go} />
                </NavContext.Provider>
              </div>
            </>
          )}
          {languages && <LanguagesOverlay onClose={() => setLanguages(false)} />}
          {bug && <BugReportDialog shot={bug} view={view} dictationKey={snapshot?.shortcuts?.dictation_key} onClose={() => setBug(null)} />}
        </div>
      </div>
    </div>
  );
}

function shadowStyle({ url, slices, scale }: ShadowImage): CSSProperties {
  return {
    inset: -slices.outset,
    borderStyle: "solid",
    borderWidth: slices.slice,
    borderImage: `url("${url}") ${slices.slice * scale} stretch`,
  };
}

// Each view's own content arrives with its feature; until then its place is an empty region that keeps the
// frame's behaviour (navigation, focus, the sign-in gate) testable.
function ViewPlace({ id, target, focusKey, snapshot, onboardedKnown, go }: { id: ViewId; target: Record<string, unknown> | null; focusKey: number; snapshot: ReturnType<typeof useSnapshot>; onboardedKnown: boolean; go: Go }) {
  const label = VIEWS.find((v) => v.id === id)!.label;
  const props = { target, focusKey, snapshot, go };
  if (id === "search") return <SearchView {...props} />;
  if (id === "settings") return <SettingsView {...props} />;
  if (id === "activity") return <SignInGate snapshot={snapshot}><ActivityView {...props} /></SignInGate>;
  if (id === "tasks") return <SignInGate snapshot={snapshot}><TasksView {...props} /></SignInGate>;
  const region = <section aria-label={label} data-view={id} data-focus-key={focusKey} data-target={target ? JSON.stringify(target) : undefined} className="h-full" />;
  if (id === "ask" && !onboardedKnown) return null;
  if (id === "ask") return <AskView target={target} focusKey={focusKey} snapshot={snapshot} />;
  if (id === "notes") return <NotesView target={target} focusKey={focusKey} snapshot={snapshot} />;
  if (id === "calendar")
    return (
      <SignInGate snapshot={snapshot}>
        <CalendarView target={target} focusKey={focusKey} snapshot={snapshot} />
      </SignInGate>
    );
  if (id === "mail")
    return (
      <SignInGate snapshot={snapshot}>
        <MailView target={target} focusKey={focusKey} snapshot={snapshot} />
      </SignInGate>
    );
  return region;
}
