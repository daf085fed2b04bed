// The page's version, written into the bundle at build time from package.json
// (the core offers no command that reports its own).
declare const __BREVANTO_VERSION__: string;

export const APP_VERSION: string = __BREVANTO_VERSION__;
