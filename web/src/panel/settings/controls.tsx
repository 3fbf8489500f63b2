// The pieces Settings' sections are built from: a labelled row, a switch (bare or bound to a preference),
// a shortcut field that records the keys pressed, and a button that acts only when held.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "../../kit/Button";
import { usePrefersReducedMotion } from "../../lib/ipc";
import { acceleratorLabel } from "../../lib/keys";
import { HOLD_MS, captureShortcut } from "./rules";
import type { PrefKeyOf } from "../../lib/prefs";
import type { PrefsCtx } from "./prefsView";

export const LOCKED = "Set by your IT team";

export function Row({ label, hint, children, lock }: { label: string; hint?: string; children: ReactNode; lock?: string }) {
  return (
    <div className="flex items-start gap-3 py-2 text-[13px]" data-row>
      <div className="min-w-0 flex-1">
        <p className="font-medium">{label}</p>
        {hint && <p className="text-[12px] text-muted-foreground">{hint}</p>}
        {lock && <p className="text-[12px] text-warn">{lock}</p>}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <button type="button" role="switch" aria-label={label} aria-checked={checked} disabled={disabled} onClick={() => onChange(!checked)} className={`relative h-5 w-9 rounded-full transition-colors disabled:opacity-50 ${checked ? "bg-primary" : "bg-secondary border border-border"}`}>
      <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-card shadow transition-all ${checked ? "left-4.5" : "left-0.5"}`} />
    </button>
  );
}

export function PrefSwitch({ ctx, name, label, hint, disabled }: { ctx: PrefsCtx; name: PrefKeyOf<boolean>; label: string; hint?: string; disabled?: boolean }) {
  const lock = ctx.locks[name];
  return (
    <Row label={label} hint={hint} lock={lock ? lock || LOCKED : undefined}>
      <Switch label={label} checked={ctx.prefs?.[name] === true} disabled={disabled || lock !== undefined} onChange={(v) => ctx.save({ [name]: v })} />
    </Row>
  );
}

export function ShortcutField({ label, value, onChange, optional, disabled, emptyText = "None" }: { label: string; value: string; onChange: (v: string) => void; optional?: boolean; disabled?: boolean; emptyText?: string }) {
  const [capturing, setCapturing] = useState(false);
  return (
    <div className="flex items-center gap-1">
      <button
        type="button"
        aria-label={label}
        disabled={disabled}
        className={`h-7 min-w-24 rounded-sm border px-2 text-[12.5px] ${capturing ? "border-primary text-primary" : "border-border"}`}
        onClick={() => setCapturing(true)}
        onBlur={() => setCapturing(false)}
        onKeyDown={(e) => {
          if (!capturing) return;
          e.preventDefault();
          e.stopPropagation();
          const r = captureShortcut(e);
          if (r.kind === "cancel") setCapturing(false);
          else if (r.kind === "set") {
            setCapturing(false);
            onChange(r.value);
          }
        }}
      >
        {capturing ? "Press keys" : value ? (acceleratorLabel(value) ?? value) : emptyText}
      </button>
      {optional && value && !disabled && (
        <Button size="sm" variant="plain" onClick={() => onChange("")}>
          Clear
        </Button>
      )}
    </div>
  );
}

export function HoldButton({ onDone, label }: { onDone: () => void; label: string }) {
  const reduced = usePrefersReducedMotion();
  const [holding, setHolding] = useState(false);
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const start = () => {
    if (reduced || timer.current) return;
    setHolding(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setHolding(false);
      onDone();
    }, HOLD_MS);
  };
  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setHolding(false);
  };
  useEffect(() => stop, []);
  return (
    <Button
      size="sm"
      aria-label={label}
      onPointerDown={start}
      onPointerUp={stop}
      onPointerLeave={stop}
      onKeyDown={(e) => (e.key === " " || e.key === "Enter") && !e.repeat && (e.preventDefault(), start())}
      onKeyUp={(e) => (e.key === " " || e.key === "Enter") && stop()}
      onClick={() => {
        if (!reduced) return;
        if (armed) {
          setArmed(false);
          onDone();
        } else setArmed(true);
      }}
    >
      {reduced ? (armed ? "Click to confirm" : "Clear") : holding ? "Keep holding" : "Hold to clear"}
    </Button>
  );
}
