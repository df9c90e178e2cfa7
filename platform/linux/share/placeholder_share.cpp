// placeholder until this library's calls land
