// The first-run window's page.
export { SetupPage as SetupView } from "../setup/page";
