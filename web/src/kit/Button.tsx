import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Check, Loader2 } from "lucide-react";

type Variant = "primary" | "secondary" | "ghost" | "plain";

const VARIANTS: Record<Variant, string> = {
  primary: "bg-primary text-primary-foreground hover:bg-primary-hover disabled:opacity-50",
  secondary: "bg-secondary text-foreground border border-border hover:border-border-strong disabled:opacity-50",
  ghost: "text-muted-foreground hover:text-foreground hover:bg-secondary disabled:opacity-50",
  plain: "text-muted-foreground hover:text-foreground disabled:opacity-50",
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: Variant;
  size?: "sm" | "md" | "lg";
  busy?: boolean;
  done?: boolean;
  icon?: ReactNode;
}

export function Button({ variant = "secondary", size = "md", busy, done, icon, className = "", children, disabled, ...rest }: ButtonProps) {
  const sizes = size === "sm" ? "h-7 px-2.5 text-[12.5px] rounded-sm" : size === "lg" ? "h-10 px-4 text-[14px] rounded-md w-full" : "h-8 px-3 text-[13px] rounded-sm";
  return (
    <button
      type="button"
      className={`inline-flex shrink-0 items-center justify-center gap-1.5 whitespace-nowrap font-medium transition-colors ${sizes} ${VARIANTS[variant]} ${className}`}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      {...rest}
    >
      {busy ? <Loader2 size={14} className="animate-spin" aria-hidden /> : done ? <Check size={14} aria-hidden /> : icon}
      {children}
    </button>
  );
}

export function IconButton({ label, children, className = "", ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { label: string }) {
  // A pressed button (the current view's, say) is marked as the current tab is.
  const pressed = rest["aria-pressed"] === true || rest["aria-pressed"] === "true";
  const tone = pressed ? "bg-accent text-accent-foreground" : "text-muted-foreground hover:bg-secondary hover:text-foreground";
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      className={`inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-sm ${tone} disabled:opacity-50 ${className}`}
      {...rest}
    >
      {children}
    </button>
  );
}

// A few pulses say "loading"; after them the rows rest, so a slow answer costs no paint on every frame.
// A pulse changes its opacity ten times a second, not at the screen's rate: each change is a repaint.
const SHIMMER = { animation: "vory-shimmer 1.4s steps(7, jump-none) 3 both" };

export function Skeleton({ rows = 3, className = "" }: { rows?: number; className?: string }) {
  return (
    <div className={`flex flex-col gap-2 ${className}`} aria-hidden data-skeleton>
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="h-9 rounded-sm bg-secondary" style={SHIMMER} />
      ))}
    </div>
  );
}

export function Spinner({ size = 14 }: { size?: number }) {
  return <Loader2 size={size} className="animate-spin" aria-hidden />;
}
