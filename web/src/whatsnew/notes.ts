// The release notes the native side carries, in the same entries, pages and items: it decides which entry
// to present, and the front end draws it.

export interface NoteItem {
  demo: string;
  title: string;
  body: string;
}

export const RELEASE_NOTES: Record<string, unknown> = {
  "5.3.1": {
    title: "What's new in Vory",
    screens: [
      [{ demo: "strip-update", title: "Updates, right on the strip", body: "A blue square on the strip nudges you when an update is ready." }],
      [{ demo: "pulse-mail", title: "Pulse reads your inbox", body: "Critical mail becomes a card, with the reply already drafted." }],
      [{ demo: "pills", title: "Change a task without opening it", body: "Priority, due date and owner sit beside every task." }],
      [{ demo: "day", title: "Your day, as it happened", body: "See your day by the hour, and your week at a glance." }],
      [{ demo: "answers", title: "Answers right in ⌘/Ctrl + K", body: "Type a sum, a currency, a time zone or a city's weather." }],
      [{ demo: "calendar", title: "Calendar, redone for scheduling", body: "See guests' local times, your conflicts and the next free slot." }],
      [{ demo: "apps", title: "Connect Slack, GitHub and more", body: "Add apps in Account, and Pulse suggests the next step in them." }],
    ],
  },
  "5.3.0": {
    title: "What's new in Vory",
    screens: [
      [{ demo: "notes-live", title: "Meetings & notes are fast again", body: "Notes work during a meeting too, and can be shared." }],
      [{ demo: "dictation", title: "Dictation is faster", body: "Hold Control and talk. Older Macs can switch to the online model." }],
      [{ demo: "mail-tabs", title: "Mailbox made cleaner", body: "Threads lead with where they stand, in your language." }],
      [{ demo: "keys", title: "⌘K for search", body: "⌘K finds files, activity, meetings, mail and clipboard history." }],
    ],
  },
  "5.0.0": {
    title: "New in Vory",
    screens: [
      [
        { demo: "strip-menu", title: "Strip menu", body: "Right-click the strip to start a note or rearrange its icons." },
        { demo: "pulse", title: "Pulse", body: "A new Activity tab with the decisions Vory needs from you." },
      ],
      [
        { demo: "heatmap", title: "History heatmap", body: "See your month at a glance, by hours or by app." },
        { demo: "board", title: "Tasks board", body: "Drag tasks between columns, and search them all." },
      ],
    ],
  },
};

export interface NotesEntry {
  key: string;
  title: string;
  pages: NoteItem[][];
}

export function notesEntry(key: string, notes: Record<string, unknown> = RELEASE_NOTES): NotesEntry | null {
  if (!Object.prototype.hasOwnProperty.call(notes, key)) return null;
  const value = notes[key];
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const screens = (value as { screens?: unknown }).screens;
  if (!Array.isArray(screens)) return null;
  const pages: NoteItem[][] = [];
  for (const page of screens) {
    if (!Array.isArray(page)) continue;
    const items = page.filter(
      (it): it is NoteItem => !!it && typeof it === "object" && typeof it.demo === "string" && typeof it.title === "string",
    ).map((it) => ({ demo: it.demo, title: it.title, body: typeof it.body === "string" ? it.body : "" }));
    if (items.length) pages.push(items);
  }
  if (!pages.length) return null;
  const title = (value as { title?: unknown }).title;
  return { key, title: typeof title === "string" && title ? title : "New in Vory", pages };
}

export interface PendingRecord {
  key: string;
  version: string;
  items: NoteItem[];
}

export function pendingRecord(text: string, notes: Record<string, unknown> = RELEASE_NOTES): PendingRecord | null {
  const [key, version] = text.split("|");
  const entry = notesEntry(key, notes);
  if (!entry) return null;
  return { key, version: version ?? key, items: entry.pages.flat() };
}

export function cardEntryKey(cardId: string): string | null {
  const parts = cardId.split("::");
  return parts.length >= 2 ? parts[1] : null;
}
