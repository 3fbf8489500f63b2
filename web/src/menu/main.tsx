import "../styles/tokens.css";
import { createRoot } from "react-dom/client";
import { installPage } from "../lib/ipc";
import { Menu } from "./Menu";

installPage();
createRoot(document.getElementById("root")!).render(<Menu />);
