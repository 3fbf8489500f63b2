// What a bug report asks the program and the backend for: the screenshot, the recent logs, the app's
// version, and sending the report. Answers come back as sent; the dialog reads them.
import { transport } from "../bridge/primitive";
import { apiRequest } from "../lib/api";
import { invoke } from "../lib/ipc";

export const reportScreenshot = () => invoke<{ status?: string; png?: string; bytes?: number }>("bug_report_screenshot");
export const reportLogs = (maxBytes: number) => invoke<string>("bug_report_logs", { maxBytes });
export const appVersion = () => transport().appVersion();
export const sendReport = (body: unknown) => apiRequest("/api/v1/chat/bug-report", { method: "POST", base: "chat", body });
