// What Mail asks the backend and the program for: the lists, a thread, the thread's flags and trash, sending,
// drafts, a task from a thread, a written reply and the contacts a recipients field suggests. Answers come
// back as sent; the view's rules read them.
import { apiRequest, kvGet, kvKey, kvSet } from "../../lib/api";
import { invoke } from "../../lib/ipc";

const thread = (id: string) => encodeURIComponent(id);

export type ThreadFlag = "done" | "archive" | "unread";

const FLAGS: Record<ThreadFlag, { path: (id: string) => string; body: (on: boolean) => unknown }> = {
  done: { path: (id) => `/api/v1/threads/${thread(id)}/done`, body: (on) => ({ done: on }) },
  archive: { path: (id) => `/api/v1/archive/${thread(id)}`, body: (on) => ({ archived: on }) },
  unread: { path: (id) => `/api/v1/mark-read/${thread(id)}`, body: (on) => ({ read: !on }) },
};

export const sentPage = (before?: string) => apiRequest("/api/v1/sent/", { base: "chat", query: { limit: 50, before } });
export const archivedList = () => apiRequest("/api/v1/inbox/search", { base: "chat", query: { q: "is:archived", limit: 100 } });
export const inboxPage = (category: string, before?: string) => apiRequest("/api/v1/inbox/", { base: "chat", query: { limit: 50, category, before } });
export const searchMail = (q: string) => apiRequest("/api/v1/inbox/search", { base: "chat", query: { q, limit: 50 } });
export const threadMessages = (id: string) => apiRequest<Record<string, unknown>>(`/api/v1/email-archive/${thread(id)}/thread`, { base: "chat" });

export const setFlag = (flag: ThreadFlag, id: string, on: boolean) => apiRequest(FLAGS[flag].path(id), { method: "PUT", base: "chat", body: FLAGS[flag].body(on) });
export const markRead = (id: string) => apiRequest(`/api/v1/mark-read/${thread(id)}`, { method: "PUT", base: "chat", body: { read: true } });
export const trash = (id: string) => apiRequest(`/api/v1/threads/${thread(id)}/trash`, { method: "PUT", base: "chat", body: {} });

export const taskFromEmail = (body: Record<string, unknown>) => apiRequest("/api/v1/tasks/from-email", { method: "POST", base: "chat", body });
// With attachments the program sends the message, since it holds the files; without, the backend does.
export const sendWithAttachments = (kind: "reply" | "new", body: Record<string, unknown>, attachments: unknown[]) => invoke("mail_send", { kind, body, attachments });
export const send = (reply: boolean, body: Record<string, unknown>) => apiRequest(reply ? "/api/v1/email/send" : "/api/v1/compose/compose", { method: "POST", base: "chat", body });
export const saveDraft = (body: Record<string, unknown>) => apiRequest("/api/v1/drafts/", { method: "POST", base: "chat", body });
export const draftReply = (threadId: string | null, instruction: string) => apiRequest("/api/v1/chat/email/draft-reply", { method: "POST", base: "chat", body: { thread_id: threadId, instruction } });
// Calendar's invitations use the same recipients field, so its suggestions come from here too.
export const contactSuggestions = (q: string) => apiRequest("/api/v1/contacts/autocomplete", { base: "chat", query: { q, limit: 8 } });
export const reportSent = (report: { subject: string; to: string[]; attachments: unknown[]; threadId: string | null }) => invoke("activity_report", { kind: "mail_sent", ...report });

export const openLink = (url: string | null) => invoke("open_link", { url });
export const openOnWeb = (id: string) => invoke("open_web", { path: `/inbox/${thread(id)}` });
// The draft of a reply (or of a new message) kept on this computer, under the key `draftKey` gives.
export const draftKey = (threadId: string | null) => (threadId ? kvKey("ui.mail_draft", threadId) : "ui.mail_draft.new");
export const storedDraft = <T>(key: string) => kvGet<T>(key);
export const storeDraft = (key: string, draft: unknown) => kvSet(key, draft);
// The draft kept on this computer is emptied, not removed.
export const forgetDraft = (key: string) => invoke("kv_set", { key, value: "" });
