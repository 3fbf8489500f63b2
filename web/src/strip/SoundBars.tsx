import { useEffect, useRef } from "react";
import { listen, usePrefersReducedMotion } from "../lib/ipc";
import { report } from "../lib/report";

const LEVEL_STALE_MS = 500;

// The level meters of the whole page follow one subscription to `level`; each meter reads the latest value.
// The subscription lasts while any meter is shown, so the program stops sending levels to a page that has
// none left (a panel past its welcome meter).
const latest = { v: 0, at: 0 };
// Meters that stand still while nothing comes, woken by each level.
const levelWatchers = new Set<() => void>();
let followers = 0;
let unlisten: Promise<(() => void) | null> | null = null;
function followLevel(): () => void {
  followers++;
  if (!unlisten) {
    unlisten = listen<unknown>("level", (e) => {
      latest.v = levelOf(e.payload);
      latest.at = performance.now();
      for (const wake of levelWatchers) wake();
    }).catch((err) => {
      report("level listen")(err);
      return null;
    });
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--followers > 0 || !unlisten) return;
    const ending = unlisten;
    unlisten = null;
    void ending.then((stop) => stop?.());
  };
}

// The meter's 0..1 from a `level` event; nothing usable reads as silence.
export function levelOf(payload: unknown): number {
  const v = Number(payload && typeof payload === "object" ? (payload as { v?: unknown }).v : undefined);
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

function currentLevel(): number {
  return performance.now() - latest.at < LEVEL_STALE_MS ? latest.v : 0;
}

function cssColor(el: Element, name: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim() || "#888";
}

// A meter draws at most this often while what it shows moves, and not at all while it stands still. Ten
// steps a second are plenty for a few small bars, and each frame costs the page, the web process and the
// shell a round of work.
const METER_STEP_MS = 100;
// The program sends a changing level at most this often (every other step), a steady one less often: each
// delivery costs the shell, the web process and the page a round of work of its own, and the meters ease
// towards the level and jitter on their own between two levels.
const LEVEL_GAP_MS = 2 * METER_STEP_MS;

// The meters whose next step is set, and work of the page's own that waits for the first step at or
// after its time: what both change is drawn in one frame instead of two.
const stepping = new Set<object>();
interface Rider {
  due: number;
  ride: () => void;
}
const riders = new Set<Rider>();

// True while a meter steps: its next step is set.
export function metersMoving(): boolean {
  return stepping.size > 0;
}

// Runs `work` `delay` ms from now, or while a meter moves in its first step from then on, so that what it
// changes is drawn with the bars; a meter that stops first leaves it two steps late at most. The answer
// cancels it.
export function atMeterStep(delay: number, work: () => void): () => void {
  let timer = 0;
  const rider: Rider = {
    due: performance.now() + delay,
    ride: () => {
      riders.delete(rider);
      clearTimeout(timer);
      work();
    },
  };
  // A meter that started moving since waits for its step.
  const due = () => (stepping.size ? (timer = window.setTimeout(rider.ride, 2 * METER_STEP_MS)) : rider.ride());
  timer = stepping.size ? window.setTimeout(rider.ride, delay + 2 * METER_STEP_MS) : window.setTimeout(due, delay);
  riders.add(rider);
  return () => {
    riders.delete(rider);
    clearTimeout(timer);
  };
}

// Runs `step` every METER_STEP_MS while it answers true (still moving) and the page is shown; a level
// event or the page coming back starts it again. No frame is asked for while nothing changes. While
// levels keep coming (about every LEVEL_GAP_MS), every other step runs on a level as it arrives: the
// timer after the step between two levels is set a little later than the next level is due, so the page
// wakes once for each level and once between them, instead of for each level and for each timer.
function meterDriver(step: (t: number) => boolean, wakeOn?: { current: (() => void) | null }): () => void {
  let timer = 0;
  let stopped = false;
  let last = -Infinity;
  let lastLevel = -Infinity;
  const self = {};
  const run = () => {
    if (timer) clearTimeout(timer);
    timer = 0;
    stepping.delete(self);
    if (stopped || document.hidden) return;
    last = performance.now();
    if (step(last)) {
      // The next level is due within this step and the next half: the timer waits for it.
      const levelDue = lastLevel + LEVEL_GAP_MS;
      const wait = levelDue > last && levelDue <= last + METER_STEP_MS * 1.5 ? levelDue - last + METER_STEP_MS / 2 : METER_STEP_MS;
      timer = window.setTimeout(run, wait);
      stepping.add(self);
    }
    // What waited for this step, once the next is set: a rider set again from here waits for a later one.
    for (const rider of riders) if (rider.due <= last) rider.ride();
  };
  const wake = (level: boolean) => {
    if (stopped) return;
    const now = performance.now();
    if (level) lastLevel = now;
    const since = now - last;
    // A level that comes early waits for the timer; one on time or late is drawn at once.
    if (since >= METER_STEP_MS * 0.75) run();
    else if (!timer) {
      timer = window.setTimeout(run, METER_STEP_MS - since);
      stepping.add(self);
    }
  };
  const onLevel = () => wake(true);
  const onShown = () => wake(false);
  levelWatchers.add(onLevel);
  document.addEventListener("visibilitychange", onShown);
  if (wakeOn) wakeOn.current = onShown;
  run();
  return () => {
    stopped = true;
    if (wakeOn) wakeOn.current = null;
    levelWatchers.delete(onLevel);
    document.removeEventListener("visibilitychange", onShown);
    if (timer) clearTimeout(timer);
    stepping.delete(self);
  };
}

// The easing of a meter tuned per 60 Hz frame, taken over one step of the driver instead.
const perStep = (perFrame: number) => 1 - Math.pow(1 - perFrame, METER_STEP_MS / (1000 / 60));

// A canvas the size given at the device's pixel ratio (at most 2), its context set to logical pixels.
function sizedCanvas(canvas: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  const dpr = Math.min(2, window.devicePixelRatio || 1);
  canvas.width = Math.round(width * dpr);
  canvas.height = Math.round(height * dpr);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return ctx;
}

export interface LevelMeterProps {
  width?: number;
  height?: number;
  level?: number;
  paused?: boolean;
  label?: string;
}

export function LevelMeter({ width = 44, height = 16, level, paused, label = "Microphone level" }: LevelMeterProps) {
  const ref = useRef<HTMLCanvasElement>(null);
  const reduced = usePrefersReducedMotion();
  const fixed = useRef<{ level?: number; paused?: boolean }>({});
  fixed.current = { level, paused };
  const wake = useRef<(() => void) | null>(null);
  // A new fixed level or pause shows at once, without starting the meter over.
  useEffect(() => wake.current?.(), [level, paused]);

  useEffect(() => {
    const canvas = ref.current!;
    const ctx = sizedCanvas(canvas, width, height);
    if (!ctx) return;
    const release = followLevel();
    const count = Math.max(3, Math.floor((width + 2.5) / 5));
    const jitter = new Array<number>(count).fill(0.5);
    const jitterTarget = new Array<number>(count).fill(0.5);
    const ease = perStep(0.35);
    const jitterEase = perStep(0.3);
    let shown = 0;
    let lastJitter = 0;
    let drawn = "";
    const stop = meterDriver((t) => {
      const { level: fixedLevel, paused: isPaused } = fixed.current;
      const target = isPaused ? 0 : fixedLevel ?? currentLevel();
      shown += (target - shown) * ease;
      if (shown < 0.01) shown = 0;
      if (Math.abs(target - shown) < 0.005) shown = target;
      if (!reduced && t - lastJitter > 80) {
        lastJitter = t;
        for (let i = 0; i < count; i++) jitterTarget[i] = Math.random();
      }
      for (let i = 0; i < count; i++) jitter[i] = reduced ? 0.5 : jitter[i] + (jitterTarget[i] - jitter[i]) * jitterEase;
      const total = (count - 1) * 5 + 2.5;
      const x0 = (width - total) / 2;
      const heights: number[] = [];
      for (let i = 0; i < count; i++) {
        const pos = count === 1 ? 0 : -1 + (2 * i) / (count - 1);
        heights.push(Math.max(2.5, height * shown * Math.exp(-1.6 * pos * pos) * (0.45 + 0.55 * jitter[i])));
      }
      // The same bars again make no new frame.
      const key = `${isPaused}:${heights.map((h) => h.toFixed(2)).join()}`;
      if (key !== drawn) {
        drawn = key;
        ctx.clearRect(0, 0, width, height);
        ctx.globalAlpha = isPaused ? 0.5 : 1;
        ctx.fillStyle = cssColor(canvas, isPaused ? "--vory-muted-foreground" : "--vory-foreground");
        for (let i = 0; i < count; i++) {
          ctx.beginPath();
          ctx.roundRect(x0 + i * 5, (height - heights[i]) / 2, 2.5, heights[i], 1.25);
          ctx.fill();
        }
      }
      // Silence shows the lowest bars, whatever the jitter: nothing moves until a level comes.
      return shown > 0 || target > 0;
    }, wake);
    return () => {
      stop();
      release();
    };
  }, [width, height, reduced]);

  return <canvas ref={ref} role="img" aria-label={label} style={{ width, height }} />;
}

const WEIGHTS = [0.55, 0.82, 1, 0.82, 0.55];
const BAR_W = 3.5;
const BAR_GAP = 3;
const BARS_W = WEIGHTS.length * BAR_W + (WEIGHTS.length - 1) * BAR_GAP;
const BARS_H = 18;
// The tallest a bar grows; each bar is drawn at this height and clipped to the height it shows.
const BAR_MAX = 17;

// How much a clip takes off each end of a bar to show it `h` pixels high, kept to half pixels (a quarter
// off each end), so a level that barely moves makes no new frame.
function barInset(h: number): string {
  const shown = Math.min(BAR_MAX, Math.max(1, Math.round(h * 2) / 2));
  return `inset(${((BAR_MAX - shown) / 2).toFixed(2)}px 0px round ${BAR_W / 2}px)`;
}

// The five bars are spans of the full height that the meter clips to the height each shows: a change of
// a canvas makes the engine run its display refresh at the screen's rate for as long as the canvas keeps
// changing, and without a GPU the engine takes a change of a transform as a change of layout; a clip only
// repaints the bar.
export function RecordingBars({ paused, label }: { paused?: boolean; label?: string }) {
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const reduced = usePrefersReducedMotion();
  useEffect(() => {
    const shownClip = WEIGHTS.map(() => "");
    const draw = (heights: number[]) => {
      heights.forEach((h, i) => {
        const clip = barInset(h);
        const el = bars.current[i];
        if (el && clip !== shownClip[i]) {
          el.style.clipPath = clip;
          shownClip[i] = clip;
        }
      });
    };
    if (paused) {
      draw(WEIGHTS.map(() => 3));
      return;
    }
    const release = followLevel();
    const ease = perStep(0.3);
    let shown = 0;
    let jitter = WEIGHTS.map(() => 0.5);
    let lastJitter = 0;
    let lastSample = -Infinity;
    const stop = meterDriver((t) => {
      const target = currentLevel();
      if (reduced) {
        // A calm meter: the level sampled twice a second, no jitter.
        if (t - lastSample >= 500) {
          lastSample = t;
          shown = target;
        }
      } else {
        shown += (target - shown) * ease;
        if (shown < 0.01) shown = 0;
        if (shown > 0.04) {
          if (t - lastJitter > 90) {
            lastJitter = t;
            jitter = WEIGHTS.map(() => 0.55 + Math.random() * 0.45);
          }
        } else {
          jitter = WEIGHTS.map(() => 0.5);
        }
      }
      draw(WEIGHTS.map((w, i) => (4 + shown * 13 * (reduced ? 0.725 : 0.45 + 0.55 * jitter[i])) * w));
      // Reduced motion waits out its half second only while something may still change.
      return shown > 0 || target > 0 || (reduced && shown !== target);
    });
    return () => {
      stop();
      release();
    };
  }, [paused, reduced]);

  return (
    <span
      role="img"
      aria-label={label ?? (paused ? "Paused, nothing captured" : "Recording")}
      className="inline-flex items-center"
      style={{ width: BARS_W, height: BARS_H, gap: BAR_GAP, opacity: paused ? 0.55 : 1 }}
    >
      {WEIGHTS.map((w, i) => (
        <span
          key={i}
          ref={(el) => {
            bars.current[i] = el;
          }}
          className="block shrink-0 rounded-full"
          style={{
            width: BAR_W,
            height: BAR_MAX,
            background: paused ? "var(--vory-muted-foreground)" : "var(--vory-destructive)",
            // The bars at rest until the meter sets them.
            clipPath: barInset(paused ? 3 : 4 * w),
          }}
        />
      ))}
    </span>
  );
}
