import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "../kit/Button";
import type { RuntimeStatus } from "../lib/status";

export type Go = (view: string, params?: Record<string, unknown> | null) => void;

export interface ViewProps {
  target: Record<string, unknown> | null;
  focusKey: number;
  snapshot: RuntimeStatus | null;
  go: Go;
}

export interface NoticeState {
  text: string;
  action?: { label: string; run: () => void };
  tone?: "error" | "info";
}

// One transient line per view: failures and results, with at most one action (an undo, a link).
export function useNotice(ms = 5000): { notice: NoticeState | null; show: (n: NoticeState, onEnd?: () => void) => void; clear: () => void } {
  const [notice, setNotice] = useState<NoticeState | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setNotice(null);
  }, []);
  const show = useCallback(
    (n: NoticeState, onEnd?: () => void) => {
      if (timer.current) clearTimeout(timer.current);
      setNotice(n);
      timer.current = setTimeout(() => {
        timer.current = null;
        setNotice(null);
        onEnd?.();
      }, ms);
    },
    [ms],
  );
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return { notice, show, clear };
}

export function NoticeLine({ notice, onClose }: { notice: NoticeState | null; onClose?: () => void }) {
  if (!notice) return null;
  return (
    <div role="status" className={`flex items-center gap-2 px-4 py-1.5 text-[12.5px] ${notice.tone === "error" ? "text-destructive" : "text-muted-foreground"}`}>
      <span className="flex-1">{notice.text}</span>
      {notice.action && (
        <Button size="sm" variant="ghost" onClick={notice.action.run}>
          {notice.action.label}
        </Button>
      )}
      {onClose && (
        <Button size="sm" variant="plain" onClick={onClose}>
          Dismiss
        </Button>
      )}
    </div>
  );
}

export function Empty({ title, lines = [], children }: { title: string; lines?: string[]; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-start gap-1.5 px-5 py-6">
      <p className="text-[14px] font-semibold">{title}</p>
      {lines.map((l) => (
        <p key={l} className="text-[13px] text-muted-foreground">
          {l}
        </p>
      ))}
      {children}
    </div>
  );
}

export function Tabs<T extends string>({ tabs, value, onChange, label }: { tabs: { id: T; label: string; count?: number }[]; value: T; onChange: (id: T) => void; label: string }) {
  return (
    <div role="tablist" aria-label={label} className="flex gap-1">
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={value === t.id}
          onClick={() => onChange(t.id)}
          onKeyDown={(e) => {
            if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
            e.preventDefault();
            e.stopPropagation();
            const i = tabs.findIndex((x) => x.id === value);
            onChange(tabs[(i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length].id);
          }}
          className={`h-7 rounded-sm px-2.5 text-[12.5px] font-medium ${value === t.id ? "bg-accent text-accent-foreground" : "text-muted-foreground hover:bg-secondary"}`}
        >
          {t.label}
          {t.count ? <span className="ml-1 text-[11px]">{t.count}</span> : null}
        </button>
      ))}
    </div>
  );
}

export const signedIn = (s: RuntimeStatus | null) => s?.auth?.status === "signed_in" || s?.auth?.status === "offline";
export const isOffline = (s: RuntimeStatus | null) => s?.auth?.status === "offline" || (typeof navigator !== "undefined" && navigator.onLine === false);
