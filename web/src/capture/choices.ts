export interface Capabilities {
  screenshot: boolean;
  video: boolean;
  video_in_webview?: boolean;
}

export type ChoiceId = "shot" | "video";

export const NO_CAPABILITIES: Capabilities = { screenshot: false, video: false };

export function captureChoices(c: Capabilities | null): { id: ChoiceId; label: string }[] {
  if (!c) return [];
  const out: { id: ChoiceId; label: string }[] = [];
  if (c.screenshot === true) out.push({ id: "shot", label: "Screenshot area" });
  if (c.video === true) out.push({ id: "video", label: "Record screen" });
  return out;
}

export const CONTAINERS = ["video/webm;codecs=vp9,opus", "video/webm;codecs=vp8,opus", "video/webm"];

export function pickContainer(isSupported: (type: string) => boolean): string | undefined {
  return CONTAINERS.find((t) => isSupported(t));
}

// The browser names a refused or abandoned screen picker with these error names; neither is a failure
// worth showing.
export function isUserRefusal(err: unknown): boolean {
  const name = err && typeof err === "object" && "name" in err ? String((err as { name: unknown }).name) : "";
  return name === "NotAllowedError" || name === "AbortError";
}
