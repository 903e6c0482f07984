// The helper's version, written here by the build (the package is versioned with the helper).
export const clientVersion = '1.2.1';
