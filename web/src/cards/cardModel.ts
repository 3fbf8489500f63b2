import { meetingTitle, startLabel } from "../lib/naming";
import type { Card, CardAction } from "../lib/status";

export type CardIcon =
  | "timer"
  | "platform"
  | "mic"
  | "square"
  | "folder"
  | "menu"
  | "warning"
  | "drive"
  | "update"
  | "copy"
  | "bulb"
  | "whats_new"
  | "tag"
  | "none";

export type Content =
  | { kind: "plain"; text: string }
  | { kind: "markdown"; text: string }
  | { kind: "paragraphs"; lines: string[] }
  | { kind: "decisions"; markdown: string | null; count: number }
  | { kind: "label"; text: string }
  | { kind: "quoted"; quote: string; body: string | null }
  | { kind: "none" };

export interface CardView {
  variant: string;
  compact: boolean;
  icon: CardIcon;
  eyebrow: string;
  aside: { text: string; highlight: boolean } | null;
  title: string;
  content: Content;
  primary: CardAction | null;
  secondary: CardAction | null;
  tertiary: CardAction | null;
  close: CardAction | null;
  drain: { untilMs: number; totalMs: number } | null;
  taskLink: string | null;
}

export const DISMISS: CardAction = { id: "dismiss", label: "Dismiss" };
export const UNDO_MS = 30_000;

export function cardPlatform(card: Card): string | null {
  if (card.app) return card.app;
  const body = card.body ?? "";
  const on = body.lastIndexOf(" on ");
  if (on >= 0) return body.slice(on + 4).trim() || null;
  const dot = body.indexOf(" · ");
  if (dot >= 0) return body.slice(0, dot).trim() || null;
  return null;
}

export function cardMeetingTitle(card: Card, appearedMs: number): string {
  return meetingTitle(card.title, cardPlatform(card), card.started_ms ?? card.at_ms ?? appearedMs);
}

export function fileKind(ext: string): string {
  const e = ext.toLowerCase().replace(/^\./, "");
  if (["xls", "xlsx", "csv", "numbers", "ods"].includes(e)) return "spreadsheets";
  if (e === "pdf") return "PDFs";
  if (["doc", "docx", "pages", "rtf", "odt"].includes(e)) return "documents";
  if (["ppt", "pptx", "key"].includes(e)) return "presentations";
  return `.${e} files`;
}

export function countdown(deadlineMs: number | undefined, now: number): string {
  const s = Math.max(0, Math.ceil(((deadlineMs ?? now) - now) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function isTaskLinked(card: Card): boolean {
  return card.tier === "nudge:task" || card.id.startsWith("nudge-done::task::");
}

export function ariaEyebrow(card: Card): string {
  switch (card.tier) {
    case "notes-ready":
      return "Notes ready";
    case "nudge-done":
      return "Done";
    case "nudge:check":
      return "Follow-up";
    case "silence-ask":
      return "Recording";
    case "handsfree-ask":
      return "Dictation";
    case "whats-new":
      return "New in Vory";
  }
  if (card.kind === "meeting") return card.tier === "detected" ? "Meeting now" : "Upcoming meeting";
  if (card.kind === "nudge") return "Suggestion";
  if (card.kind === "tour") return "Try this";
  if (card.kind === "whats_new") return "New in Vory";
  return "Vory";
}

const SYSTEM_TIERS: Record<string, { icon: CardIcon; eyebrow: string }> = {
  permission: { icon: "warning", eyebrow: "Needs attention" },
  storage: { icon: "drive", eyebrow: "Storage" },
  "update-ready": { icon: "update", eyebrow: "Update" },
  "dictation-copied": { icon: "copy", eyebrow: "Dictation" },
  "ask-ready": { icon: "square", eyebrow: "Ask" },
};

function actionsOf(card: Card): { primary: CardAction | null; secondary: CardAction | null } {
  const primary = card.primary ?? null;
  let secondary = card.secondary ?? null;
  if (primary && secondary && primary.id === secondary.id) secondary = null;
  return { primary, secondary };
}

export function cardView(card: Card, now: number, appearedMs: number): CardView {
  const { primary, secondary } = actionsOf(card);
  const base: CardView = {
    variant: `${card.kind}/${card.tier}`,
    compact: false,
    icon: "none",
    eyebrow: "",
    aside: null,
    title: card.title,
    content: card.body ? { kind: "markdown", text: card.body } : { kind: "none" },
    primary,
    secondary,
    tertiary: null,
    close: null,
    drain: null,
    taskLink: null,
  };
  const plain = (): Content => (card.body ? { kind: "plain", text: card.body } : { kind: "none" });

  if (card.kind === "meeting") {
    const title = cardMeetingTitle(card, appearedMs);
    switch (card.tier) {
      case "silence-ask":
        return { ...base, icon: "timer", eyebrow: "Recording", aside: { text: countdown(card.deadline_ms, now), highlight: true }, content: plain() };
      case "handsfree-ask":
        return { ...base, icon: "mic", eyebrow: "Dictation", aside: { text: countdown(card.deadline_ms, now), highlight: true }, content: plain() };
      case "notes-ready": {
        const md = card.body && card.body !== "Notes are ready" ? card.body : null;
        return { ...base, compact: true, eyebrow: "Notes ready", title, content: { kind: "decisions", markdown: md, count: card.decisions ?? 0 } };
      }
      case "detected":
        return { ...base, icon: "platform", eyebrow: "Meeting now", title, close: DISMISS };
      case "t-15":
      case "starting-soon": {
        const label = typeof card.at_ms === "number" ? startLabel(card.at_ms, now) : "";
        return { ...base, icon: "platform", eyebrow: "Upcoming meeting", title, aside: label ? { text: label, highlight: label === "now" } : null, close: DISMISS };
      }
      default:
        return { ...base, icon: "platform", eyebrow: "Meeting", title, close: DISMISS };
    }
  }

  if (card.kind === "nudge") {
    const taskLink = isTaskLinked(card) && card.task_id ? card.task_id : null;
    if (card.tier === "nudge-done") {
      const title = card.outcome || card.body || card.title;
      const label = card.task_label && !title.includes(card.task_label) ? card.task_label : null;
      return {
        ...base,
        icon: "square",
        eyebrow: "Done",
        title,
        content: label ? { kind: "label", text: label } : { kind: "none" },
        drain: { untilMs: card.undo_until_ms ?? appearedMs + UNDO_MS, totalMs: UNDO_MS },
        taskLink,
      };
    }
    if (card.tier === "nudge:check") {
      const ownTitle = card.title.trim().endsWith("?");
      const quote = ownTitle ? (card.task_label ?? card.title) : card.title;
      return {
        ...base,
        icon: "square",
        eyebrow: "Follow-up",
        title: ownTitle ? card.title : "Was this resolved?",
        content: { kind: "quoted", quote, body: card.body && card.body !== quote ? card.body : null },
        primary: primary ?? { id: "accept", label: "Yes, mark done" },
        secondary: secondary ?? { id: "not_now", label: "Not yet" },
        tertiary: { id: "never", label: "Stop asking" },
        taskLink,
      };
    }
    const tertiary =
      card.tier === "nudge:task"
        ? { id: "never", label: "Don’t suggest for this task" }
        : card.file_ext
          ? { id: "never", label: `Never for ${fileKind(card.file_ext)}` }
          : null;
    return {
      ...base,
      icon: "square",
      eyebrow: "Suggestion",
      content: card.body ? { kind: "markdown", text: card.body } : card.task_label ? { kind: "label", text: card.task_label } : { kind: "none" },
      tertiary,
      taskLink,
    };
  }

  if (card.kind === "system") {
    if (card.tier === "translocated") {
      return { ...base, icon: "folder", eyebrow: "Vory", content: plain(), secondary: { id: "dismiss", label: "Not now" }, primary: { id: "move", label: "Move to Applications" } };
    }
    if (card.tier === "tray-hidden") {
      const lines = (card.body ?? "").split("\n").map((l) => l.trim()).filter(Boolean);
      return { ...base, icon: "menu", eyebrow: "Vory", content: { kind: "paragraphs", lines }, primary: { id: "dismiss", label: "Got it" } };
    }
    const t = SYSTEM_TIERS[card.tier] ?? { icon: "warning" as CardIcon, eyebrow: "Needs attention" };
    const fixed = primary && primary.id === "fix" && primary.label.toLowerCase() === "fix" ? { id: "fix", label: "Open System Settings" } : primary;
    return { ...base, icon: t.icon, eyebrow: t.eyebrow, primary: fixed, close: !primary && !secondary ? DISMISS : null };
  }

  const whatsNew = card.kind === "whats_new";
  return { ...base, icon: whatsNew ? "whats_new" : "bulb", eyebrow: whatsNew ? "New in Vory" : "Try this", close: secondary ? null : DISMISS };
}
