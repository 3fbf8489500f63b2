import { Calendar, ListChecks, Mail, MessageCircle, Mic, ScanLine, Search, Square, Video, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { emit, errorMessage, log, useEvent, useSnapshot } from "../lib/ipc";
import * as strip from "./client";
import { prefsOf } from "../lib/prefs";
import type { RuntimeStatus, UpdateStatus } from "../lib/status";
import { LevelMeter, RecordingBars, atMeterStep, metersMoving } from "./SoundBars";
import {
  CAPSULE,
  ICON_SIZE,
  ICON_STROKE,
  INITIAL_LAYOUT,
  NOTICE_GAP,
  STRIP_BUTTONS,
  STRIP_WINDOW,
  buildStripModel,
  recordingClock,
  screenClock,
  canStartRecording,
  capsuleRegion,
  dictationEngine,
  editDragSteps,
  EDIT_STEP,
  meetingAskParams,
  newerVersion,
  nextDictationFails,
  nextRestingChangeMs,
  nudgeText,
  resolveStripButtons,
  shouldNudge,
  stripExtension,
  stripLayoutFrom,
  togglePanelAction,
  toggleStripButton,
  moveStripButton,
  withCaptureAdded,
  type DictationFails,
  type Notice,
  type PanelState,
  type Rect,
  type StripButtonId,
  type StripLayout,
} from "./stripModel";
import { report, reportAs, reportThen } from "../lib/report";

const ICONS: Record<StripButtonId, ReactNode> = {
  note: <Video size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden />,
  calendar: <Calendar size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden />,
  capture: <ScanLine size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden />,
  tasks: <ListChecks size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden />,
  mail: <Mail size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden />,
  search: <Search size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden />,
  ask: <MessageCircle size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden />,
};

const LABELS = Object.fromEntries(STRIP_BUTTONS.map((b) => [b.id, b.label])) as Record<StripButtonId, string>;

const HOVER_ON_MS = 90;
const HOVER_OFF_MS = 420;
const OUTCOME_MS = 4000;
const UPDATED_MS = 6000;
const DRAG_THRESHOLD = 3;
const EDIT_LIFT = 4;

interface HotRegion extends Rect {
  id: string;
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function VoryMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden>
      <path d="M3 3.5 L8 12.5 L13 3.5" fill="none" stroke="currentColor" strokeWidth="2.2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function Strip() {
  const record = useSnapshot();
  const [layout, setLayout] = useState<StripLayout>(INITIAL_LAYOUT);
  const [update, setUpdate] = useState<UpdateStatus | null>(null);
  const [canScreenshot, setCanScreenshot] = useState(false);
  const [barMissing, setBarMissing] = useState(false);
  const [rawHover, setRawHover] = useState(false);
  const [hover, setHover] = useState(false);
  const [hot, setHot] = useState<string | null>(null);
  const [panel, setPanel] = useState<PanelState>({ open: false, view: null });
  const lastView = useRef<string | null>(null);
  const [dot, setDot] = useState<{ id: string; title: string } | null>(null);
  const [outcome, setOutcome] = useState<string | null>(null);
  const [updatedTo, setUpdatedTo] = useState<string | null>(null);
  const [captureError, setCaptureError] = useState<string | null>(null);
  const [hint, setHint] = useState<Notice | null>(null);
  const [dismissedError, setDismissedError] = useState<string | null>(null);
  const [stored, setStored] = useState<StripButtonId[] | null>(null);
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [nativeDrag, setNativeDrag] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const [ext, setExt] = useState(0);
  // Renders the strip again, so its regions are measured anew.
  const [, remeasure] = useReducer((n: number) => n + 1, 0);

  // commands from buttons run one at a time
  const run = useCallback(async (name: string, fn: () => Promise<unknown>): Promise<unknown> => {
    if (busyRef.current) return undefined;
    busyRef.current = true;
    setBusy(true);
    try {
      return await fn();
    } catch (err) {
      report(name)(err);
      return undefined;
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  // mount: update state, capture capabilities, stored buttons, version check
  useEffect(() => {
    strip.updateStatus().then(setUpdate, report("update_status"));
    strip.captureCapabilities().then(
      (c) => setCanScreenshot(c?.screenshot === true),
      reportThen("capture_capabilities", () => setCanScreenshot(false)),
    );
    (async () => {
      let version: string;
      try {
        version = await strip.appVersion();
      } catch (err) {
        report("appVersion")(err);
        return;
      }
      const seen = await strip.lastSeenVersion();
      if (seen === version) return;
      await strip.setLastSeenVersion(version);
      const newer = newerVersion(seen, version);
      if (newer) {
        setUpdatedTo(newer);
        setTimeout(() => setUpdatedTo(null), UPDATED_MS);
      }
    })();
  }, []);

  const loadButtons = useCallback(async () => {
    const list = await strip.storedButtons();
    const added = await strip.captureAdded();
    const { list: withCapture, changed } = withCaptureAdded(list, added);
    setStored(resolveStripButtons(withCapture));
    if (added !== true) {
      await strip.markCaptureAdded();
      if (changed) await strip.storeButtons(withCapture);
    }
  }, []);
  useEffect(() => void loadButtons(), [loadButtons]);

  useEvent<UpdateStatus>("update:status", (u) => setUpdate(u));
  // While the panel is dragged the strip moves under the pointer: the hover seen then is the drag's, so
  // the row keeps what it showed when the drag began.
  const panelDrag = useRef(false);
  useEvent<unknown>("strip:drag", (phase) => {
    panelDrag.current = phase === "start";
  });
  useEvent<unknown>("hover", (h) => {
    if (panelDrag.current) return;
    setRawHover(h === true);
    if (h !== true) setHot(null);
  });
  useEvent<unknown>("strip:hot", (id) => setHot(typeof id === "string" ? id : null));
  useEvent<unknown>("strip:layout", (l) => setLayout((old) => stripLayoutFrom(old, l)));
  useEvent<{ id?: string; title?: string }>("card:shrunk", (c) => {
    if (c && typeof c.id === "string") setDot({ id: c.id, title: c.title ?? "" });
  });
  useEvent<{ open?: boolean; view?: string }>("panel:state", (p) => {
    const open = p?.open === true;
    const view = typeof p?.view === "string" ? p.view : null;
    if (view) lastView.current = view;
    setPanel({ open, view });
  });
  useEvent<{ key?: string }>("kv:changed", (p) => {
    if (p?.key === "ui.strip.buttons") void loadButtons();
  });

  useEffect(() => {
    const t = setTimeout(() => setHover(rawHover), rawHover ? HOVER_ON_MS : HOVER_OFF_MS);
    return () => clearTimeout(t);
  }, [rawHover]);

  const ticking = record?.recording?.state === "recording" || record?.recording?.state === "paused" || !!record?.capture?.video;
  // The clocks of a recording tick in the status part alone (StatusPart); while one runs, the rest of the
  // strip changes with the time of day only by the minute (the calendar's "in 5 min").
  useEffect(() => {
    setNow(Date.now());
    if (!ticking) return;
    const t = setInterval(() => setNow(Date.now()), 30000);
    return () => clearInterval(t);
  }, [ticking, record]);
  // At rest the page looks at the time again only when what it shows is due to change with it.
  const upcoming = record?.upcoming;
  useEffect(() => {
    if (ticking) return;
    const wait = nextRestingChangeMs(upcoming, now);
    if (wait === null) return;
    const t = setTimeout(() => setNow(Date.now()), wait);
    return () => clearTimeout(t);
  }, [ticking, upcoming, now]);

  // the dot goes when the cards window moves on to another card
  useEffect(() => {
    if (dot && record?.card?.id !== dot.id) setDot(null);
  }, [record?.card?.id, dot]);

  // dictation outcomes, not on the first record seen
  const outcomeKey = useRef<string | null>(null);
  const lastDictState = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!record) return;
    const d = record.dictation;
    if (d?.state === "listening" && lastDictState.current !== "listening") setHint(null);
    lastDictState.current = d?.state;
    const key = JSON.stringify([d?.last_outcome ?? null, d?.last_text ?? null]);
    const first = outcomeKey.current === null;
    if (outcomeKey.current === key) return;
    outcomeKey.current = key;
    if (first || !d?.last_outcome) return;
    const oc = d.last_outcome;
    void nudgeIfFailing(oc, d.route ?? null, setHint);
    if (oc === "copied" || oc === "unconfirmed" || oc === "empty" || oc === "error") showOutcome(oc);
  }, [record]);

  const outcomeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const showOutcome = (oc: string) => {
    setOutcome(oc);
    if (outcomeTimer.current) clearTimeout(outcomeTimer.current);
    outcomeTimer.current = setTimeout(() => setOutcome(null), OUTCOME_MS);
  };

  const model = useMemo(
    () => buildStripModel(record, { now, outcome, captureError, hint, dot, dismissedError, update, hover, updatedTo }),
    [record, now, outcome, captureError, hint, dot, dismissedError, update, hover, updatedTo],
  );

  // edit mode lives only in the resting mode
  useEffect(() => {
    if (editing && model.mode !== "resting") setEditingMode(false);
  });
  const setEditingMode = (on: boolean) => {
    setEditing(on);
    strip.setEditing(on).catch(report("strip_set_editing"));
  };

  const excluded = barMissing && !canScreenshot ? ["capture"] : [];
  const buttons = stored ? resolveStripButtons(stored, excluded) : [];
  const rowOpen = model.mode === "resting" && (hover || panel.open || editing);

  const togglePanel = (view: string | null, params?: Record<string, unknown>) => {
    const act = togglePanelAction(panel, lastView.current, view, params);
    if (act.kind === "hide") {
      setPanel({ open: false, view: panel.view });
      return run("panel_hide", () => strip.hidePanel());
    }
    lastView.current = act.view;
    setPanel({ open: true, view: act.view });
    return run("panel_show", () => strip.showPanel(act.args));
  };

  // window drag, when the native side does not drag by itself
  const drag = useRef<{ x: number; y: number; started: boolean } | null>(null);
  const swallowClicks = useRef(false);
  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || editing || nativeDrag) return;
    drag.current = { x: e.screenX, y: e.screenY, started: false };
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d || d.started || (e.buttons & 1) === 0) return;
    if (Math.abs(e.screenX - d.x) + Math.abs(e.screenY - d.y) <= DRAG_THRESHOLD) return;
    d.started = true;
    swallowClicks.current = true;
    strip
      .startDragging()
      .catch(report("start dragging"))
      .finally(() => {
        drag.current = null;
        setTimeout(() => (swallowClicks.current = false), 0);
      });
  };
  const onPointerUp = () => {
    if (drag.current && !drag.current.started) drag.current = null;
  };
  const onClickCapture = (e: React.MouseEvent) => {
    if (swallowClicks.current) {
      e.stopPropagation();
      e.preventDefault();
    }
  };
  const onContextMenu = () => {
    if (drag.current?.started || swallowClicks.current) return;
    const state = record?.recording?.state;
    strip.showMenu(canStartRecording(record), state === "recording" || state === "paused" ? state : null).catch(report("strip_menu"));
  };

  const startNote = async () => {
    if (!canStartRecording(record)) return;
    const id = await run("start_recording", () => strip.startRecording());
    if (id === undefined) return;
    lastView.current = "notes";
    setPanel({ open: true, view: "notes" });
    const args = id ? { view: "notes", params: { id } } : { view: "notes" };
    strip.showPanel(args).catch(report("panel_show"));
  };

  useEvent<unknown>("strip:menu", (action) => {
    if (action === "start_note") void startNote();
    else if (action === "edit_layout") {
      if (model.mode === "resting") setEditingMode(true);
    } else if (action === "pause_recording") void run("pause_recording", () => strip.pauseRecording());
    else if (action === "resume_recording") void run("resume_recording", () => strip.resumeRecording());
  });

  const capture = async () => {
    if (busyRef.current) return;
    setCaptureError(null);
    if (!barMissing) {
      busyRef.current = true;
      setBusy(true);
      try {
        await strip.showCaptureBar();
        return;
      } catch (err) {
        const msg = errorMessage(err);
        if (/not found|unknown/i.test(msg)) setBarMissing(true);
        else {
          setCaptureError(msg);
          return;
        }
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    }
    if (!canScreenshot) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const shot = await strip.takeScreenshot();
      if (shot && shot.id !== undefined && shot.id !== null) {
        lastView.current = "ask";
        setPanel({ open: true, view: "ask" });
        strip.showPanel({ view: "ask", params: { attachments: [shot] } }).catch(report("panel_show"));
      }
    } catch (err) {
      const msg = errorMessage(err);
      setCaptureError(msg || "Couldn’t take the screenshot.");
      log(`capture_screenshot failed: ${msg}`);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const clickButton = (id: StripButtonId) => {
    if (id === "note") void togglePanel("notes", { new: true });
    else if (id === "capture") void capture();
    else void togglePanel(id);
  };

  const clickCapsule = (e: React.MouseEvent) => {
    if (e.detail >= 2) return;
    if (model.square === "ask" && model.rec) void togglePanel("ask", meetingAskParams(model.rec));
    else void togglePanel(null);
  };

  const stopScreen = async () => {
    const ok = await run("capture_video_stop", async () => {
      await strip.stopScreenVideo();
      return true;
    });
    if (ok) showOutcome("screen_saved");
  };

  const dismissNotice = () => {
    const n = model.notice;
    if (!n) return;
    if (n.local) {
      setCaptureError(null);
      setHint(null);
    } else if (n.dismiss) setDismissedError(n.dismiss);
  };
  const runNoticeAction = (n: Notice) => {
    if (!n.action) return;
    const { cmd, args } = n.action;
    if (n.local) {
      setCaptureError(null);
      setHint(null);
    }
    void run(cmd, () => strip.runAction(cmd, args));
  };

  // saving the row: show at once, store, read back
  const saveButtons = async (next: StripButtonId[]) => {
    const old = stored;
    setStored(next);
    await strip.storeButtons(next);
    const back = await strip.storedButtons();
    if (!sameJson(back, next)) {
      setStored(old);
      setCaptureError("That change was not saved.");
    }
  };

  // geometry report
  const statusRef = useRef<HTMLDivElement>(null);
  const rowRef = useRef<HTMLDivElement>(null);
  const noticeRef = useRef<HTMLDivElement>(null);
  const lastReport = useRef<string>("");
  // Measured after every render on purpose: any change of content can move a region. It settles, because a
  // second pass finds the same extension and the same report and does nothing.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const w = statusRef.current?.offsetWidth ?? 0;
    const f = rowOpen ? (rowRef.current?.offsetWidth ?? 0) : 0;
    const nextExt = stripExtension(w, f);
    if (nextExt !== ext) {
      setExt(nextExt);
      return;
    }
    const regions: Rect[] = [capsuleRegion(layout.side, ext)];
    if (noticeRef.current) regions.push(rectOf(noticeRef.current));
    const hotButtons: HotRegion[] = [];
    document.querySelectorAll<HTMLElement>("[data-hot]").forEach((el) => {
      if ((el as HTMLButtonElement).disabled || el.closest("[inert]")) return;
      const r = rectOf(el);
      if (r.w > 0 && r.h > 0) hotButtons.push({ id: el.dataset.hot!, ...r });
    });
    const geometry = JSON.stringify({ regions, buttons: hotButtons });
    if (geometry === lastReport.current) return;
    lastReport.current = geometry;
    strip.setRegions(regions, hotButtons).then(
      (answer) => {
        setNativeDrag(answer?.native_drag === true);
        if (answer?.layout?.side) setLayout(answer.layout);
      },
      (err) => {
        lastReport.current = "";
        report("set_strip_regions")(err);
      },
    );
  });

  const left = layout.side === "left";
  const email = record?.auth?.user?.email;
  const capsuleLabel =
    model.square === "ask" ? "Ask about this meeting" : panel.open ? "Close Vory" : "Open Vory";
  const capsuleTip = model.square === "ask" ? "Ask about this meeting" : email ? `Vory (${email})` : "Vory";

  const hotClass = (id: string) => (hot === id ? "bg-secondary text-foreground" : "");

  return (
    <div
      className="relative select-none"
      style={{ width: STRIP_WINDOW.width, height: STRIP_WINDOW.height }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onClickCapture={onClickCapture}
      onContextMenu={onContextMenu}
      data-mode={model.mode}
    >
      {model.notice && (
        <div
          ref={noticeRef}
          role="status"
          className="absolute flex max-w-[300px] min-h-8 items-center gap-2 rounded-[10px] border border-border bg-card px-3 py-1.5 text-[12.5px] text-foreground shadow-lg"
          style={{
            ...(left ? { right: STRIP_WINDOW.width - (CAPSULE.x + CAPSULE.size) } : { left: CAPSULE.x }),
            ...(layout.vside === "down"
              ? { top: CAPSULE.y + CAPSULE.size + NOTICE_GAP }
              : { bottom: STRIP_WINDOW.height - CAPSULE.y + NOTICE_GAP }),
          }}
        >
          <span className="min-w-0 flex-1">{model.notice.text}</span>
          {model.notice.action && (
            <button
              type="button"
              data-hot="notice-action"
              disabled={busy}
              className={`shrink-0 rounded-sm bg-primary px-2 py-0.5 font-medium text-primary-foreground disabled:opacity-50 ${hot === "notice-action" ? "bg-primary-hover" : ""}`}
              onClick={() => runNoticeAction(model.notice!)}
            >
              {model.notice.action.label}
            </button>
          )}
          {(!model.notice.action || model.notice.local) && (
            <button
              type="button"
              data-hot="notice-dismiss"
              aria-label="Dismiss"
              title="Dismiss"
              className={`shrink-0 rounded-sm p-0.5 text-muted-foreground ${hotClass("notice-dismiss")}`}
              onClick={dismissNotice}
            >
              <X size={13} aria-hidden />
            </button>
          )}
        </div>
      )}

      <div
        aria-hidden
        className="absolute rounded-[9px] border border-border bg-card shadow-md"
        style={{
          top: CAPSULE.y,
          height: CAPSULE.size,
          left: left ? CAPSULE.x - ext : CAPSULE.x,
          width: CAPSULE.size + ext,
          transition: "left 0.28s var(--ease-pop), width 0.28s var(--ease-pop)",
        }}
      />

      <button
        type="button"
        data-hot="capsule"
        aria-label={capsuleLabel}
        title={capsuleTip}
        onClick={clickCapsule}
        className={`absolute flex items-center justify-center rounded-[9px] text-foreground ${hotClass("capsule")}`}
        style={{ left: CAPSULE.x, top: CAPSULE.y, width: CAPSULE.size, height: CAPSULE.size }}
      >
        {model.square === "ask" ? <MessageCircle size={ICON_SIZE} strokeWidth={ICON_STROKE} aria-hidden /> : <VoryMark />}
        {model.updateReady && (
          <span data-update-ready className="absolute right-[3px] top-[3px] h-[6px] w-[6px] rounded-[2px] bg-primary" aria-hidden />
        )}
      </button>

      <div
        className={`absolute flex h-7 items-center ${left ? "flex-row-reverse" : ""}`}
        style={{ top: CAPSULE.y, ...(left ? { right: STRIP_WINDOW.width - CAPSULE.x } : { left: CAPSULE.x + CAPSULE.size }) }}
      >
        <div ref={statusRef} className={`flex items-center gap-1.5 empty:hidden ${left ? "flex-row-reverse" : ""}`}>
          <StatusPart model={model} hover={hover} busy={busy} hotClass={hotClass} record={record}
            onSignIn={() => void run("sign_in", () => strip.signIn())}
            onStop={() => void run("stop_recording", () => strip.stopRecording())}
            onCancelDictation={() => void run("dictation_cancel", () => strip.cancelDictation())}
            onStopScreen={() => void stopScreen()}
            onDot={() => {
              if (!model.dot) return;
              void emit("card:expand", model.dot.id);
              setDot(null);
            }}
            onResize={remeasure}
          />
        </div>
        {model.mode === "resting" && (
          <div
            ref={rowRef}
            inert={!rowOpen}
            className={`flex items-center gap-[2px] px-[1px] ${left ? "flex-row-reverse" : ""} ${rowOpen ? "" : "pointer-events-none"}`}
            aria-hidden={!rowOpen || undefined}
          >
            {editing ? (
              <EditRow
                chosen={buttons}
                side={layout.side}
                hotClass={hotClass}
                open={rowOpen}
                onToggle={(id) => void saveButtons(toggleStripButton(buttons, id))}
                onMove={(from, to) => void saveButtons(moveStripButton(buttons, from, to))}
                onDone={() => setEditingMode(false)}
              />
            ) : (
              buttons.map((id, i) => (
                <button
                  key={id}
                  type="button"
                  data-hot={id}
                  aria-label={id === "calendar" ? model.calendarTitle : LABELS[id]}
                  title={id === "calendar" ? model.calendarTitle : LABELS[id]}
                  disabled={id === "capture" && busy}
                  onClick={() => clickButton(id)}
                  className={`flex h-6 w-[26px] items-center justify-center rounded-[7px] text-muted-foreground hover:bg-secondary hover:text-foreground ${hotClass(id)}`}
                  style={{
                    opacity: rowOpen ? 1 : 0,
                    transition: `opacity 0.12s ease-out ${rowOpen ? i * 30 : 0}ms`,
                  }}
                >
                  {ICONS[id]}
                </button>
              ))
            )}
          </div>
        )}
      </div>
    </div>
  );
}

function rectOf(el: HTMLElement): Rect {
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
}

interface StatusProps {
  model: ReturnType<typeof buildStripModel>;
  record: RuntimeStatus | null;
  hover: boolean;
  busy: boolean;
  hotClass: (id: string) => string;
  onSignIn: () => void;
  onStop: () => void;
  onCancelDictation: () => void;
  onStopScreen: () => void;
  onDot: () => void;
  // The clock grew or shrank (a digit more or less) while the rest of the strip stood still.
  onResize: () => void;
}

// The clock of a recording or a screen recording: it refreshes every second by setting its own text and
// label, without a render of the strip or of its status part. A render runs far more script than the text
// it changes and wakes React's scheduler, whose message channel the engine carries through its network
// process; and a render of the strip measures its regions and buttons anew. React renders the element
// empty and never touches its text, so the two never disagree.
function Clock({ className, text, label, onResize }: { className: string; text: (now: number) => string; label: (now: number) => string; onResize: () => void }) {
  const ref = useRef<HTMLSpanElement>(null);
  const latest = useRef({ text, label });
  latest.current = { text, label };
  const shownLength = useRef(-1);
  const write = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const now = Date.now();
    const t = latest.current.text(now);
    const l = latest.current.label(now);
    if (el.textContent !== t) el.textContent = t;
    if (el.getAttribute("aria-label") !== l) el.setAttribute("aria-label", l);
    // The strip is measured again when the clock gains or loses a digit while the rest stands still.
    const grew = shownLength.current >= 0 && t.length !== shownLength.current;
    shownLength.current = t.length;
    if (grew) onResize();
  }, [onResize]);
  // A render (a new record, the pointer coming or going) shows the time at once.
  useLayoutEffect(write);
  // Each second; while the bars move, on a fixed beat in their first step from then on, so the new time
  // is drawn in the bars' frame instead of a frame of its own.
  useEffect(() => {
    let beat = performance.now() + 1000;
    let cancel = atMeterStep(1000, tick);
    function tick() {
      write();
      const now = performance.now();
      beat = metersMoving() && beat + 1000 > now ? beat + 1000 : now + 1000;
      cancel = atMeterStep(beat - now, tick);
    }
    return () => cancel();
  }, [write]);
  return <span ref={ref} className={className} />;
}

const smallButton = "flex h-6 items-center justify-center rounded-[7px] text-muted-foreground hover:bg-secondary hover:text-foreground disabled:opacity-50";

function StatusPart({ model, record, hover, busy, hotClass, onSignIn, onStop, onCancelDictation, onStopScreen, onDot, onResize }: StatusProps) {
  const video = record?.capture?.video;
  const word = (text: string, tone = "text-muted-foreground") => <span className={`whitespace-nowrap px-1 text-[12px] font-medium ${tone}`}>{text}</span>;
  switch (model.mode) {
    case "signed_out":
      return (
        <>
          {model.offline && word("Offline")}
          <button type="button" data-hot="sign-in" disabled={busy} onClick={onSignIn} className={`${smallButton} px-2 text-[12px] font-medium text-primary ${hotClass("sign-in")}`}>
            Sign in
          </button>
        </>
      );
    case "validating":
      return word("Signing in");
    case "busy":
      return word(model.word ?? "");
    case "recording":
    case "paused": {
      const rec = model.rec!;
      const listening = model.dict?.phase === "listening";
      const recording = record?.recording;
      const timer = (now: number) => (recording ? recordingClock(recording, now) : rec.timer);
      return (
        <>
          {model.dict ? (
            <span className="flex items-center gap-1 px-1">
              <Mic size={13} strokeWidth={ICON_STROKE} aria-hidden />
              <RecordingBars label={listening ? "Dictating" : "Transcribing"} />
            </span>
          ) : (
            <span className="px-1">
              <RecordingBars paused={rec.paused} />
            </span>
          )}
          <Clock
            className={hover ? "whitespace-nowrap font-mono text-[12px] text-foreground" : "sr-only"}
            text={(now) => (rec.paused ? `Paused · ${timer(now)}` : timer(now))}
            label={(now) => `${rec.paused ? "Paused " : "Recording "}${rec.name}, ${timer(now)}`}
            onResize={onResize}
          />
          <button type="button" data-hot="stop" aria-label="Stop and write notes" title="Stop and write notes" disabled={busy} onClick={onStop} className={`${smallButton} w-[26px] ${hotClass("stop")}`}>
            <Square size={10} fill="currentColor" aria-hidden />
          </button>
        </>
      );
    }
    case "dictation": {
      const phase = model.dict!.phase;
      return (
        <>
          <span className="flex items-center px-1">
            {phase === "listening" ? <LevelMeter width={39} height={16} /> : <LevelMeter width={39} height={16} level={0} label="Transcribing" />}
          </span>
          {phase === "listening" && (
            <button type="button" data-hot="dictation-cancel" aria-label="Cancel, type nothing" title="Cancel, type nothing" disabled={busy} onClick={onCancelDictation} className={`${smallButton} w-[26px] ${hotClass("dictation-cancel")}`}>
              <X size={13} aria-hidden />
            </button>
          )}
        </>
      );
    }
    case "screen": {
      const timer = (now: number) => (video && typeof video.started_ms === "number" ? screenClock(video.started_ms, now) : (model.screen?.timer ?? ""));
      return (
        <>
          <Clock className="whitespace-nowrap px-1 font-mono text-[12px]" text={timer} label={(now) => `Recording the screen, ${timer(now)}`} onResize={onResize} />
          <button type="button" data-hot="screen-stop" aria-label="Stop screen recording" title="Stop screen recording" disabled={busy} onClick={onStopScreen} className={`${smallButton} w-[26px] ${hotClass("screen-stop")}`}>
            <Square size={10} fill="currentColor" aria-hidden />
          </button>
        </>
      );
    }
    default: {
      void record;
      const tone = model.tail?.tone === "ok" ? "text-ok" : model.tail?.tone === "bad" ? "text-destructive" : "text-muted-foreground";
      return (
        <>
          {model.tail && word(model.tail.text, tone)}
          {model.dot && (
            <button type="button" data-hot="dot" aria-label={`Show: ${model.dot.title}`} title={`Show: ${model.dot.title}`} onClick={onDot} className={`${smallButton} w-[20px] ${hotClass("dot")}`}>
              <span className="h-2 w-2 rounded-full bg-primary" aria-hidden />
            </button>
          )}
        </>
      );
    }
  }
}

interface EditRowProps {
  chosen: StripButtonId[];
  side: "left" | "right";
  open: boolean;
  hotClass: (id: string) => string;
  onToggle: (id: StripButtonId) => void;
  onMove: (from: number, to: number) => void;
  onDone: () => void;
}

function EditRow({ chosen, side, hotClass, onToggle, onMove, onDone }: EditRowProps) {
  const rest = STRIP_BUTTONS.map((b) => b.id).filter((id) => !chosen.includes(id));
  const all = [...chosen.map((id) => ({ id, on: true })), ...rest.map((id) => ({ id, on: false }))];
  const [dragging, setDragging] = useState<{ id: StripButtonId; index: number; on: boolean; x: number; dx: number; lifted: boolean } | null>(null);

  return (
    <>
      {all.map(({ id, on }, index) => {
        const d = dragging?.id === id ? dragging : null;
        return (
          <button
            key={id}
            type="button"
            data-hot={`edit-${id}`}
            aria-label={`${on ? "Remove " : "Add "}${LABELS[id]}`}
            title={`${on ? "Remove " : "Add "}${LABELS[id]}`}
            aria-pressed={on}
            className={`flex h-6 w-[26px] items-center justify-center rounded-[7px] ${on ? "text-foreground" : "text-muted-foreground opacity-40"} ${hotClass(`edit-${id}`)}`}
            style={d?.lifted ? { transform: `translateX(${d.dx}px)`, zIndex: 1 } : undefined}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              e.stopPropagation();
              (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
              setDragging({ id, index, on, x: e.clientX, dx: 0, lifted: false });
            }}
            onPointerMove={(e) => {
              if (!d) return;
              const dx = e.clientX - d.x;
              setDragging({ ...d, dx, lifted: d.lifted || Math.abs(dx) >= EDIT_LIFT });
            }}
            onPointerUp={() => {
              if (!d) return;
              setDragging(null);
              if (!d.lifted || !d.on) onToggle(id);
              else onMove(d.index, d.index + editDragSteps(d.dx, EDIT_STEP, side));
            }}
            onPointerCancel={() => setDragging(null)}
          >
            {ICONS[id]}
          </button>
        );
      })}
      <button type="button" data-hot="edit-done" onClick={onDone} className={`${smallButton} px-2 text-[12px] font-medium text-primary ${hotClass("edit-done")}`}>
        Done
      </button>
    </>
  );
}

async function nudgeIfFailing(outcome: string, route: string | null, setHint: (n: Notice | null) => void): Promise<void> {
  try {
    let preferred: string | null = null;
    if (route !== "local" && route !== "online") {
      const chosen = prefsOf(await strip.prefsGet().catch(reportAs("prefs_get", null)))?.dictation_engine;
      preferred = typeof chosen === "string" ? chosen : null;
    }
    const engine = dictationEngine(route, preferred);
    const now = Date.now();
    const stored = await strip.dictationFails<DictationFails>();
    const next = nextDictationFails(stored, outcome, engine, now);
    if (next !== stored) await strip.setDictationFails(next);
    if (outcome !== "error") return;
    const nudgedAt = await strip.dictationNudgedAt();
    if (!shouldNudge(next, engine, nudgedAt, now)) return;
    const catalog = await strip.speechCatalog().catch(reportAs("speech_catalog", null));
    await strip.setDictationNudgedAt(now);
    await strip.setDictationFails({ engine, count: 0, since: now });
    setHint({
      text: nudgeText(engine, catalog?.model?.state === "ready"),
      action: { label: "Settings", cmd: "panel_show", args: { view: "settings", params: { section: "speech" } } },
      local: true,
    });
  } catch (err) {
    // the nudge is advice; losing it is harmless
    report("dictation nudge")(err);
  }
}
