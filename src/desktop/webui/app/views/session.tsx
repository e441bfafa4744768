import { SessionPage } from "../session/page";
import { surfaceOf } from "../surface";

export function SessionView() {
  return <SessionPage surface={surfaceOf(location.pathname, location.search)} />;
}
