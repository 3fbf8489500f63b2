import "../styles/tokens.css";
import "./capture.css";
import { createRoot } from "react-dom/client";
import { installPage } from "../lib/ipc";
import { CaptureBar } from "./CaptureBar";

installPage();
createRoot(document.getElementById("root")!).render(<CaptureBar />);
