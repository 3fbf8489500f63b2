import { Tag } from "lucide-react";
import { useState } from "react";
import type { Card } from "../lib/status";
import { CardFrame } from "../cards/CardFrame";
import { Demo } from "./Demos";
import { cardEntryKey, notesEntry } from "./notes";

export function WhatsNewCardBody({ card, busy, error, onAction }: { card: Card; busy: boolean; error: string | null; onAction: (id: string) => void }) {
  const key = cardEntryKey(card.id);
  const entry = key ? notesEntry(key) : null;
  const [page, setPage] = useState(0);
  if (!entry || !key) return null;
  const last = page >= entry.pages.length - 1;
  const items = entry.pages[Math.min(page, entry.pages.length - 1)];
  return (
    <CardFrame
      label={`New in Vory: ${card.title || `Vory ${key}`}`}
      icon={<Tag size={13} aria-hidden />}
      eyebrow={entry.title}
      title={card.title || `Vory ${key}`}
      busy={busy}
      error={error}
      showClose
      onClose={() => onAction("dismiss")}
      primary={last ? { id: "dismiss", label: "Got it" } : { id: "next", label: "Next" }}
      onAction={(id) => (id === "next" ? setPage((p) => p + 1) : onAction(id))}
    >
      <div className={`grid gap-3 ${items.length > 1 ? "grid-cols-2" : "grid-cols-1"}`}>
        {items.map((it) => (
          <div key={it.demo + it.title} className="flex flex-col gap-1">
            <Demo demo={it.demo} size="small" />
            <p className="text-[14px] font-semibold">{it.title}</p>
            <p className="text-[13px] text-muted-foreground">{it.body}</p>
          </div>
        ))}
      </div>
      {entry.pages.length > 1 && (
        <div className="flex justify-center gap-1.5" aria-hidden>
          {entry.pages.map((_, i) => (
            <span key={i} className={`h-1.5 w-1.5 rounded-full ${i === page ? "bg-primary" : "bg-border"}`} />
          ))}
        </div>
      )}
    </CardFrame>
  );
}
