import { useEffect, useRef, useState } from "react";
import { listen, usePrefersReducedMotion } from "../lib/ipc";
import { report } from "../lib/report";

const LEVEL_STALE_MS = 500;

// The level meter of the whole page follows one subscription to `level`; each meter reads the latest value.
const latest = { v: 0, at: 0 };
let subscribed = false;
function followLevel(): void {
  if (subscribed) return;
  subscribed = true;
  listen<unknown>("level", (e) => {
    latest.v = levelOf(e.payload);
    latest.at = performance.now();
  }).catch(report("level listen"));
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

  useEffect(() => {
    followLevel();
    const canvas = ref.current!;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    const count = Math.max(3, Math.floor((width + 2.5) / 5));
    const jitter = new Array<number>(count).fill(0.5);
    const jitterTarget = new Array<number>(count).fill(0.5);
    let shown = 0;
    let lastJitter = 0;
    let frame = 0;
    const draw = (t: number) => {
      const { level: fixedLevel, paused: isPaused } = fixed.current;
      const target = isPaused ? 0 : fixedLevel ?? currentLevel();
      shown += (target - shown) * 0.35;
      if (shown < 0.01) shown = 0;
      if (!reduced && t - lastJitter > 80) {
        lastJitter = t;
        for (let i = 0; i < count; i++) jitterTarget[i] = Math.random();
      }
      for (let i = 0; i < count; i++) jitter[i] = reduced ? 0.5 : jitter[i] + (jitterTarget[i] - jitter[i]) * 0.3;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, width, height);
      ctx.globalAlpha = isPaused ? 0.5 : 1;
      ctx.fillStyle = cssColor(canvas, isPaused ? "--vory-muted-foreground" : "--vory-foreground");
      const total = (count - 1) * 5 + 2.5;
      const x0 = (width - total) / 2;
      for (let i = 0; i < count; i++) {
        const pos = count === 1 ? 0 : -1 + (2 * i) / (count - 1);
        const h = Math.max(2.5, height * shown * Math.exp(-1.6 * pos * pos) * (0.45 + 0.55 * jitter[i]));
        ctx.beginPath();
        ctx.roundRect(x0 + i * 5, (height - h) / 2, 2.5, h, 1.25);
        ctx.fill();
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [width, height, reduced]);

  return <canvas ref={ref} role="img" aria-label={label} style={{ width, height }} />;
}

const WEIGHTS = [0.55, 0.82, 1, 0.82, 0.55];

export function RecordingBars({ paused, label }: { paused?: boolean; label?: string }) {
  const reduced = usePrefersReducedMotion();
  const [heights, setHeights] = useState<number[]>(() => WEIGHTS.map((w) => 4 * w));
  useEffect(() => {
    followLevel();
    if (paused) return;
    let shown = 0;
    let jitter = WEIGHTS.map(() => 0.5);
    let lastJitter = 0;
    let lastSample = 0;
    let frame = 0;
    const step = (t: number) => {
      if (reduced) {
        if (t - lastSample >= 500) {
          lastSample = t;
          shown = currentLevel();
          setHeights(WEIGHTS.map((w) => (4 + shown * 13 * 0.725) * w));
        }
      } else {
        shown += (currentLevel() - shown) * 0.3;
        if (shown < 0.01) shown = 0;
        if (shown > 0.04) {
          if (t - lastJitter > 90) {
            lastJitter = t;
            jitter = WEIGHTS.map(() => 0.55 + Math.random() * 0.45);
          }
        } else {
          jitter = WEIGHTS.map(() => 0.5);
        }
        setHeights(WEIGHTS.map((w, i) => (4 + shown * 13 * (0.45 + 0.55 * jitter[i])) * w));
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [paused, reduced]);

  return (
    <span role="img" aria-label={label ?? (paused ? "Paused, nothing captured" : "Recording")} className="inline-flex h-[18px] items-center gap-[3px]">
      {WEIGHTS.map((_, i) => (
        <span
          key={i}
          className={paused ? "rounded-full bg-muted-foreground" : "rounded-full bg-destructive"}
          style={{ width: 3.5, height: paused ? 3 : heights[i], opacity: paused ? 0.55 : 1 }}
        />
      ))}
    </span>
  );
}
