import { X } from "lucide-react";
import type { KeyboardEvent, ReactNode } from "react";
import type { CardAction } from "../lib/status";

export interface FrameProps {
  label: string;
  icon: ReactNode;
  eyebrow: string;
  aside?: { text: string; highlight: boolean } | null;
  title: string;
  compact?: boolean;
  children?: ReactNode;
  error?: string | null;
  busy?: boolean;
  showClose: boolean;
  onClose?: () => void;
  primary?: CardAction | null;
  secondary?: CardAction | null;
  tertiary?: CardAction | null;
  primaryLabel?: string;
  onAction: (id: string) => void;
  footer?: ReactNode;
}

function moveFocus(e: KeyboardEvent<HTMLDivElement>) {
  if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
  const buttons = Array.from(e.currentTarget.querySelectorAll<HTMLButtonElement>("button:not([disabled])"));
  const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0) return;
  e.preventDefault();
  const next = e.key === "ArrowRight" ? Math.min(buttons.length - 1, at + 1) : Math.max(0, at - 1);
  buttons[next].focus();
}

export function CardFrame(p: FrameProps) {
  const small = p.compact ? "h-7 px-2.5 text-[12.5px]" : "h-8 px-3 text-[13px]";
  return (
    <div className="group relative flex flex-col gap-1.5 overflow-hidden rounded-[14px] border border-border bg-card p-4 shadow-lg" role="status" aria-live="polite" aria-label={p.label}>
      <div className="flex h-5 items-center gap-1.5 text-[12px] text-muted-foreground">
        {p.icon && <span className="flex h-[14px] w-[14px] items-center justify-center">{p.icon}</span>}
        <span className="min-w-0 flex-1 truncate font-medium">{p.eyebrow}</span>
        {p.aside && <span className={`font-mono tabular-nums ${p.aside.highlight ? "font-bold text-primary" : ""}`}>{p.aside.text}</span>}
        {p.showClose && (
          <button
            type="button"
            aria-label="Close"
            title="Close"
            disabled={p.busy}
            onClick={p.onClose}
            className="rounded-xs p-0.5 opacity-0 hover:bg-secondary focus:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100 disabled:opacity-40"
          >
            <X size={13} aria-hidden />
          </button>
        )}
      </div>
      <p className={`line-clamp-2 font-semibold leading-snug ${p.compact ? "text-[14px]" : "text-[15px]"}`}>{p.title}</p>
      {p.children}
      {p.error && (
        <p role="alert" className="text-[13px] text-destructive">
          {p.error}
        </p>
      )}
      {(p.primary || p.secondary || p.tertiary) && (
        <div className="mt-1 flex items-center gap-2" onKeyDown={moveFocus}>
          {p.tertiary && (
            <button type="button" disabled={p.busy} onClick={() => p.onAction(p.tertiary!.id)} className="text-[12.5px] text-muted-foreground hover:text-foreground disabled:opacity-50">
              {p.tertiary.label}
            </button>
          )}
          <span className="flex-1" />
          {p.secondary && (
            <button type="button" disabled={p.busy} onClick={() => p.onAction(p.secondary!.id)} className={`rounded-sm border border-border bg-secondary font-medium hover:border-border-strong disabled:opacity-50 ${small}`}>
              {p.secondary.label}
            </button>
          )}
          {p.primary && (
            <button type="button" disabled={p.busy} onClick={() => p.onAction(p.primary!.id)} className={`rounded-sm bg-primary font-medium text-primary-foreground hover:bg-primary-hover disabled:opacity-50 ${small}`}>
              {p.primaryLabel ?? p.primary.label}
            </button>
          )}
        </div>
      )}
      {p.footer}
    </div>
  );
}
