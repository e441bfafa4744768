// Which surface a page is and which view it shows, from its address alone.

export type Surface = string;
export type ViewName = "session" | "notice" | "setup";

export function surfaceOf(pathname: string, search: string): Surface {
  if (pathname === "/first-run") return "setup";
  if (pathname === "/notice") return "notice";
  const s = new URLSearchParams(search).get("surface");
  return s ? s : "window";
}

export function viewOf(pathname: string): ViewName {
  if (pathname === "/notice") return "notice";
  if (pathname === "/first-run") return "setup";
  return "session";
}
