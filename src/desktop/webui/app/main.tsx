// Page start-up: marks the document for the stylesheet and renders the view of the page's path.

import { render } from "preact";
import { followAppearance } from "./appearance";
import { ready } from "./bridge";
import { surfaceOf, viewOf } from "./surface";
import { NoticeView } from "./views/notice";
import { SessionView } from "./views/session";
import { SetupView } from "./views/setup";
import "./style.css";

// Keeps "data-color-scheme" on the document in step with the system's light or dark preference;
// the start page's inline background gives way once it is set.
function followColorScheme(root: HTMLElement): void {
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = () => root.setAttribute("data-color-scheme", query.matches ? "dark" : "light");
  apply();
  query.addEventListener("change", apply);
}

const views = { session: SessionView, notice: NoticeView, setup: SetupView };

function start(): void {
  const mount = document.getElementById("root");
  if (!mount) return;
  const root = document.documentElement;
  followAppearance(root);
  root.setAttribute("data-surface", surfaceOf(location.pathname, location.search));
  followColorScheme(root);
  const View = views[viewOf(location.pathname)];
  render(<View />, mount);
  requestAnimationFrame(() => ready());
}

start();
