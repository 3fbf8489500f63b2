const TEXT_INPUT_TYPES = new Set(["text", "search", "url", "email", "tel", "password", "number", ""]);

export function editableTarget(doc: Document): HTMLElement | null {
  const el = doc.activeElement as HTMLElement | null;
  if (!el || el === doc.body || el === doc.documentElement) return null;
  if (el.isContentEditable) return el;
  if (el instanceof doc.defaultView!.HTMLTextAreaElement) return el.readOnly || el.disabled ? null : el;
  if (el instanceof doc.defaultView!.HTMLInputElement) {
    const type = (el.getAttribute("type") ?? "").toLowerCase();
    if (!TEXT_INPUT_TYPES.has(type)) return null;
    return el.readOnly || el.disabled ? null : el;
  }
  return null;
}

function setNativeValue(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  const proto = Object.getPrototypeOf(el) as object;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(el, value);
  else el.value = value;
}

// Answers whether the text went in, or null when the page did nothing (no focus, nothing to insert):
// only the first two cases are reported back to the native side.
export function handleDictationText(doc: Document, payload: unknown): boolean | null {
  if (!doc.hasFocus()) return null;
  const text = payload && typeof payload === "object" ? (payload as { text?: unknown }).text : undefined;
  if (typeof text !== "string" || text === "") return null;
  const el = editableTarget(doc);
  if (!el) return false;
  let inserted: boolean;
  try {
    inserted = doc.execCommand("insertText", false, text);
  } catch {
    inserted = false;
  }
  if (inserted) return true;
  if (el.isContentEditable) return false;
  const field = el as HTMLInputElement | HTMLTextAreaElement;
  let start = field.value.length;
  let end = start;
  try {
    start = field.selectionStart ?? start;
    end = field.selectionEnd ?? end;
  } catch {
    // number inputs have no selection; the text goes at the end
  }
  const value = field.value;
  setNativeValue(field, value.slice(0, start) + text + value.slice(end));
  const caret = start + text.length;
  try {
    field.setSelectionRange(caret, caret);
  } catch {
    // see above
  }
  field.dispatchEvent(new Event("input", { bubbles: true }));
  return true;
}
