// Placeholder until the library's first source lands; delete it then.
