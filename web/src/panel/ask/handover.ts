// The one way other views hand a question to Ask. A view either renders <AskComposer> (the composer
// itself, which hands over on submit) or calls handToAsk with the frame's go to open Ask directly.
//
//   draft        the question text
//   context      what the question is about: { kind: "task" | "meeting" | "thread" | "event" | …, id, title }
//   send         true to send at once when the user is signed in and nothing streams; otherwise the
//                draft is left in the composer
//   sources      source ids such as "org_knowledge"
//   attachments  ready attachment records ({ id, name, mime, size, preview }) the question carries
//   suggestions  texts Ask offers in its empty state
import type { Go } from "../nav";
import type { AskContext, ReadyAttachment } from "./rules";

export interface AskHandOver {
  draft?: string;
  context?: AskContext | null;
  send?: boolean;
  sources?: string[];
  attachments?: ReadyAttachment[];
  suggestions?: string[];
}

export function handToAsk(go: Go, h: AskHandOver): void {
  const params: Record<string, unknown> = {};
  if (h.draft !== undefined) params.draft = h.draft;
  if (h.context !== undefined) params.context = h.context;
  if (h.send) params.send = true;
  if (h.sources) params.sources = h.sources;
  if (h.attachments) params.attachments = h.attachments;
  if (h.suggestions) params.suggestions = h.suggestions;
  go("ask", params);
}

export { AskComposer } from "./Composer";
