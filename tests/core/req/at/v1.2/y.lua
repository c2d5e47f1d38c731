return "dots kept in directories"
