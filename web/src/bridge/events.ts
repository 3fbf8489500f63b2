// Every event a page listens to or sends. The last three are listened to by pages but no part of the
// native side emits them yet; pages treat them as optional.
export const EVENTS = [
  "snapshot",
  "level",
  "dictation:text",
  "hover",
  "update:status",
  "activity:changed",
  "task:evidence",
  "daylog:changed",
  "screenlog:status",
  "slides:changed",
  "notes:ready",
  "recording:finished",
  "ask:event",
  "kv:changed",
  "panel:view",
  "panel:layout",
  "strip:hot",
  "strip:layout",
  "strip:menu",
  "strip-menu:open",
  "capture:shown",
  "capture:video-stop",
  "card:expand",
  "card:shrunk",
  "panel:state",
  "clips:ocr",
  "notes:open",
  "strip:drag",
] as const;

export type EventName = (typeof EVENTS)[number];
