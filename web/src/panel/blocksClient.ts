// What the panel's shared blocks ask the program for: signing in, and the web page of the connections.
import { invoke } from "../lib/ipc";

export const signIn = () => invoke("sign_in");
export const openIntegrations = () => invoke("open_web", { path: "/integrations" });
