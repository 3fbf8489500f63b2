// What the editor's attachment blocks ask the program for: a picture's data, uploading a file, and opening a
// stored file on the web. Answers come back as sent; the blocks read them.
import { invoke } from "../../lib/ipc";

export const imageData = (url: string) => invoke<unknown>("image_data", { url });
export const uploadFile = (name: string, mime: string, base64: string) => invoke<Record<string, unknown>>("notes_image_upload", { name, mime, base64 });
export const openWeb = (path: string) => invoke("open_web", { path });
